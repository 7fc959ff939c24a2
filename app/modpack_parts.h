// Opening what a handshake downloaded: a package held in memory or in its
// file in the package cache, and the merge input of a modpack. Shared by the
// production flow and the handshake test. Main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "bundle/merge.h"
#include "bundle/package_cache.h"
#include "bundle/reader.h"
#include "net/handshake.h"

using PackReaders = std::vector<std::unique_ptr<qor::bundle::Reader>>;

// The package in `bytes` (taken over) when it was held in memory, else the
// one in the cache at `path`, opened under `session_key`; null after the
// reader logged why.
std::unique_ptr<qor::bundle::Reader> open_downloaded(const qor::bundle::PackageCache& cache,
                                                     const std::filesystem::path& path, qor::Bytes& bytes,
                                                     qor::crypto::KeyView session_key);

// One part per pack of `result`, in pack order, carrying its pack_sha256: a
// pack held by the local archive gets no reader; every other pack is opened
// into a new reader in `readers`, which the part points at. Returns null
// when all opened, else the pack that did not (the reader has logged why);
// `parts` and `readers` are then incomplete.
const qor::net::ModpackPack* open_modpack_parts(const qor::bundle::PackageCache& cache,
                                                qor::net::HandshakeResult& result,
                                                std::vector<qor::bundle::ModpackPart>& parts, PackReaders& readers);
