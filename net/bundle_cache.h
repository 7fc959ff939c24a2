// The local package cache: one encrypted package per game instance and package
// tag, kept under $HOME/.corvalinclient/vaskor-bundle-cache so that the next
// start can skip the download. Files are written under a ".tmp" name, flushed
// and renamed into place, so a reader sees either the old or the new complete
// file. Only the package magic is checked here; the reader verifies the rest.
// Folders are created 0700 and files 0600; the cache is used only when its
// folders are real directories of this user, and no link in it is followed.
// Main thread only; no locks.
//
//   root/sanitize_component(instance_id)/bundle-<sanitized tag>.qormodpkg
//   root/sanitize_component(instance_id)/modpack.qormodpkg   (merged archive)
//
// An empty path means "no cache": loads fail, stores and discards do nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace qor::net {

// HOME / ".corvalinclient" / "vaskor-bundle-cache"; empty when HOME is not
// set. Creates nothing.
std::filesystem::path vivivada_cache_root();

// `text` as one safe path component: bytes other than ASCII letters, digits,
// "-" and "_" become "_", an empty result becomes "_", and at most the first
// 80 bytes are kept. Never ".", "..", empty or containing a separator.
std::string sanitize_component(std::string_view text);

// The cache file of one package version; empty when `tag` is empty (such a
// package is never cached), there is no cache root, or a folder of the cache
// fails instance_dir_usable.
std::filesystem::path bundle_cache_file(std::string_view instance_id, std::string_view tag);

enum class CreateDirs { no, yes };

// True when `instance_dir`, the cache root above it and the root's parent are
// real directories (not links) owned by this user; with CreateDirs::yes the
// missing ones are made first, 0700, and with CreateDirs::no a missing one
// counts as usable. A folder that exists but fails the check is logged once.
bool instance_dir_usable(const std::filesystem::path& instance_dir, CreateDirs create);

// Reads the whole file into `out` when it is a regular file (a link is not
// followed), has `expected_size` bytes (0: any size) and begins with the
// package magic. Logs nothing; `out` is empty after a failure.
bool load_cached_bundle(const std::filesystem::path& path, std::uint64_t expected_size, Bytes& out);

// Best effort and silent but for a folder that fails instance_dir_usable:
// creates the folders, removes the other "bundle-" files of that directory
// (older versions and their temporary files), then writes `bytes` to a fresh
// path + ".tmp" (0600), flushes it to disk and renames it onto `path`. A
// failed store leaves no temporary file behind.
void save_bundle_to_cache(const std::filesystem::path& path, ByteView bytes);

// Removes the file; a missing file is fine. When removal is refused it logs
// one line and truncates the file to 0 bytes instead, which the loader
// rejects.
void discard_cached_bundle(const std::filesystem::path& path);

}  // namespace qor::net
