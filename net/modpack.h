// The "modpack v2" download: the offer of a 200 sign-in answer turned into
// ModpackPack records, the packs that the local merged archive (opened by
// the package cache) already holds recognised by their pack_sha256, and the
// others fetched in parallel into the cache, each continued where an earlier
// attempt or run left it, with per-pack retries and integrity checks. No
// merging here: the caller merges the result.
//
// Offer: {"modpack_id"?, "mods": [{"id", "name"?, "version"?, "file"?,
//   "sha256"?, "pack_sha256" (64 hex), "size"?, "pack_size" (> 0),
//   "url" (absolute under api_base_url, or a path beginning with "/")}]}
// Pack request: GET <url path>, Accept: application/octet-stream, and a
// Range to continue a part (net/package_download.h); the pack must then be
// exactly pack_size bytes that begin with the package magic and hash to
// pack_sha256.
//
// parse_modpack and fetch_modpack run on the handshake's thread;
// fetch_modpack starts its download workers and joins them all before it
// returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "net/handshake.h"
#include "net/modpack_pack.h"

namespace qor::net {

// Reads the offer from its JSON text, sets result.modpack_id and appends one
// ModpackPack per offered mod to result.packs, pack_sha256 in lower case and
// url as a request path. False (one log line) for any malformed offer; the
// packs appended before the bad one stay.
bool parse_modpack(std::string_view offer, const HandshakeOptions& options, HandshakeResult& result);

// Has options.cache load the local merged archive when options.use_cache
// allows (an archive that does not verify under result.session_key is
// discarded), marks the packs it holds in_archive, clears the cache of every
// file the offer does not need, and downloads the rest with up to max_parallel_downloads workers. True
// when every pack is in_archive or downloaded (its path or data), with
// is_modpack set. On false (one log line) the packs that did arrive keep
// their path or data, and unfinished ones their part files.
bool fetch_modpack(const HandshakeOptions& options, HandshakeResult& result);

// Up to three attempts to fetch one pack into its part file in the cache (or
// memory), each continuing what the earlier ones or an earlier run left,
// waiting 1, 2 and 3 s after the failed ones. Keeps `done` at the bytes held
// for the pack and calls `report` on every transfer callback; bytes dropped
// as wrong are taken back out. True with pack.path (or pack.data) holding
// the checked pack; each failed attempt logs one line. Runs on any thread;
// touches only `pack`, its own files and `done`.
bool download_pack(const HandshakeOptions& options, ModpackPack& pack, std::atomic<std::uint64_t>& done,
                   const std::function<void()>& report);

}  // namespace qor::net
