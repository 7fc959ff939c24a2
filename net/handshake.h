// The session handshake: signs the player in to the backend, waits while the
// backend prepares the package (HTTP 202 polling within a deadline) and
// obtains the package, from the local package cache when an identical copy
// is there or else by download, streamed into the cache and continued where
// an earlier attempt or run left off. Blocking; runs on the calling thread,
// which also receives every phase and progress call.
//
// Backend conversation (paths appended to api_base_url):
//   POST /api/vivivada/auth   Content-Type, Authorization: Bearer, Accept;
//                             compact JSON body with the keys in order
//                             accepts_modpack_v2, accepts_pending, hwid_hex,
//                             instance_id, vivivada_version
//     200 {"session_id", "session_key" (64 hex), "bundle_url",
//          "bundle_etag"?, "bundle_size"?, "modpack"?}
//     202 {"retry_after_ms"?}    prepare: poll again after that wait
//     429, 5xx after a 202      tolerated up to 6 times in a row
//   GET <bundle_url path>       Accept: application/octet-stream (and a
//                             Range to continue a part; net/package_download.h)
// A 200 answer may instead carry a "modpack v2" offer, a list of per-mod
// packs downloaded on worker threads of their own (net/modpack.h); when that
// download fails, the sign-in is repeated once and the download resumed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/package_cache.h"
#include "crypto/keys.h"
#include "net/http_client.h"
#include "net/modpack_pack.h"
#include "platform/bytes.h"
#include "qor/version.h"

namespace qor::net {

using PhaseFn = std::function<void(std::string_view phase)>;

struct HandshakeOptions {
  std::string api_base_url;  // https base; every request path is appended to it
  std::string mojang_bearer;
  std::array<std::uint8_t, 32> hwid{};  // the machine identifier; the caller fills it
  std::string instance_id;
  std::string vivivada_version = qor::VERSION;
  // Where packages go: the instance's package cache, or null to hold every
  // package in memory. Not owned; pack download workers use it too.
  bundle::PackageCache* cache = nullptr;
  // Take an identical package, and the parts of unfinished downloads, from
  // the cache.
  bool use_cache = true;
  bool accepts_modpack_v2 = true;
  std::uint32_t max_parallel_downloads = 4;  // pack downloads of a modpack offer
  std::uint32_t pending_max_ms = 900000;     // how long to keep waiting while the backend prepares
  // Phase names, in the order they can occur: "auth", "server-prepare",
  // "cache-read", "cache-invalid" (modpack only), "download", "cache"
  // (single package only). Called on the handshake's thread only.
  PhaseFn phase;
  // (bytes done, bytes total) during the download: about once per second,
  // plus the first (modpack) and the last report. Pack download workers call
  // it too, never two at a time.
  ProgressFn progress;
  // Replaces every wait of the handshake (given in milliseconds) when set;
  // tests use it to observe waits without spending them. Empty: block the
  // thread for the whole time, resuming after signal interruptions, unless a
  // stop is requested. Pack download workers call it concurrently.
  std::function<void(std::uint32_t ms)> sleep;
};

struct HandshakeResult {
  std::string session_id;
  // The key the package keys are derived from; wiped with the result.
  crypto::SessionKey session_key;
  // The single package's file in the cache, set on that path whether or not
  // the cache was used; empty when the package has no tag or there is no
  // cache. The package is there unless it is held in `bundle`.
  std::filesystem::path cache_path;
  // The whole single package when the cache could not hold it; begins with
  // the package magic.
  Bytes bundle;
  bool from_cache = false;  // the package was in the cache, nothing downloaded
  bool resumed = false;     // its download went on from bytes an earlier one left
  // A modpack offer was taken and its pack set is complete: every pack is
  // either in_archive (held by the cache's archive()) or was downloaded
  // (its path or data).
  bool is_modpack = false;
  std::string modpack_id;
  std::vector<ModpackPack> packs;  // the offer, one entry per mod, in its order
};

// True when a session exists (session_id and session_key set) and either
// the single package (at cache_path, or in `bundle`) passed the size and
// magic checks or, for a modpack offer, is_modpack is set. On false, one log line names the reason
// and `result` may be partly filled. Never throws. Blocks for the whole
// exchange: up to pending_max_ms of waiting plus one wait and one request,
// and the downloads; a failed modpack download repeats the sign-in once. A
// stop request (qor::platform::request_stop) ends it at once with false.
// Bodies are bounded: a package by its announced size, or MAX_PACKAGE_BYTES
// when none is announced.
bool do_handshake(const HandshakeOptions& options, HandshakeResult& result);

// options.sleep(ms) when set, else a blocking wait of `ms` that a stop request
// ends early. False when a stop has been requested.
bool handshake_wait(const HandshakeOptions& options, std::uint32_t ms);

}  // namespace qor::net
