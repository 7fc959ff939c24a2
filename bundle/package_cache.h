// The local package cache of one game instance: its folder, the names of
// everything in it, loading and verifying, storing, discarding, partial
// downloads and housekeeping. Packages are stored encrypted, as the backend
// sent them or as the merge wrote them; each is verified again whenever it
// is opened.
//
//   $HOME/.corvalinclient/vaskor-bundle-cache/   the cache root
//     sanitize_component(instance)/              one folder per game instance
//       bundle-<tag>.qormodpkg                   the single package of that tag
//       bundle-<tag>.qormodpkg.part              that package while it downloads
//       modpack.qormodpkg                        the merged modpack archive
//       modpack.qormodpkg.tmp                    that archive while a merge writes it
//       pack-<pack_sha256>.qormodpkg             a downloaded pack, checked, not merged yet
//       pack-<pack_sha256>.qormodpkg.part        that pack while it downloads
//   (<tag> is sanitize_component(tag))
//
// A file takes its final name only by a rename once it is written, synced
// and checked: a run killed at any moment leaves partial or temporary files,
// never a package under a final name that was not whole. Folders are made
// 0700 and files 0600; the cache is used only when its folders are real
// directories of this user, and no link in it is followed. When the folder
// cannot be written (a read-only home, a full disk), packages are held in
// memory instead, and one line says so.
//
// Main thread, except stage_download(), stop_writing() and the PackageFile
// objects, which the download workers use, each its own file.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/package_file.h"
#include "bundle/reader.h"
#include "crypto/keys.h"

namespace qor::bundle {

// HOME / ".corvalinclient" / "vaskor-bundle-cache"; empty when HOME is not
// set. Creates nothing.
std::filesystem::path vivivada_cache_root();

// `text` as one safe path component: bytes other than ASCII letters, digits,
// "-" and "_" become "_", an empty result becomes "_", and at most the first
// 80 bytes are kept. Never ".", "..", empty or containing a separator.
std::string sanitize_component(std::string_view text);

enum class Resume { yes, no };

class PackageCache {
 public:
  // What load_archive() found.
  enum class Archive { absent, verified, invalid };

  // The cache of `instance_id`. Without HOME, or when a folder of the cache
  // exists but is not a real directory of this user (logged), there is no
  // folder: every package is held in memory. Creates nothing yet.
  explicit PackageCache(std::string_view instance_id);
  PackageCache(const PackageCache&) = delete;
  PackageCache& operator=(const PackageCache&) = delete;

  // The instance folder; empty when there is no cache.
  const std::filesystem::path& dir() const { return dir_; }
  // There is a folder and no write to it has failed.
  bool writable() const { return writable_.load(); }

  // Final names; empty when there is no folder, and for a package without a
  // tag, which is never cached.
  std::filesystem::path bundle_file(std::string_view tag) const;
  std::filesystem::path archive_file() const;
  std::filesystem::path pack_file(std::string_view pack_sha256) const;

  // True when `path` is a regular file (a link is not followed) of
  // `expected_size` bytes (0: any) that begins with the package magic. Reads
  // only the magic; logs nothing.
  bool holds_package(const std::filesystem::path& path, std::uint64_t expected_size) const;

  // Something (any kind of file) is at `path`.
  bool exists(const std::filesystem::path& path) const;

  // Opens the package at `path` from the file, following no link, verified
  // under `session_key`; null after the reader logged why.
  std::unique_ptr<Reader> open(const std::filesystem::path& path, crypto::KeyView session_key) const;

  // Opens the merged archive, when there is one, and keeps it for archive()
  // and take_archive(). One that does not open under `session_key` is
  // discarded, with a line.
  Archive load_archive(crypto::KeyView session_key);
  // The archive load_archive() verified, or null.
  Reader* archive() const { return archive_.get(); }
  std::unique_ptr<Reader> take_archive() { return std::move(archive_); }
  // Closes the archive without touching its file: it is not to be used.
  void forget_archive() { archive_.reset(); }

  // Where a download of the package `final_path` goes: its ".part" file,
  // which with Resume::yes keeps what an earlier attempt or run left there
  // (a finished pack file waiting to be merged counts as one whole part; with
  // Hash::sha256 the digest then covers those bytes, read once). In memory
  // when `final_path` is empty or the folder cannot be written.
  PackageFile stage_download(const std::filesystem::path& final_path, Resume resume, Hash hash);
  // A fresh temporary file for the merged archive, or memory.
  PackageFile stage_archive();

  // Syncs `file` and renames it onto `final_path`, where file.path() then
  // points; when that fails the package moves to memory instead
  // (file.in_memory() tells). A file in memory stays there. False (logged)
  // only when the package is lost.
  bool commit(PackageFile& file, const std::filesystem::path& final_path);
  // Removes a staging file that will not be finished.
  void discard(PackageFile& file);
  // Removes a stored package; when removal is refused, logs one line and
  // empties the file instead, which holds_package() and every reader reject.
  // A missing file and an empty path are fine.
  void discard(const std::filesystem::path& path);

  // Housekeeping for an offer: removes from the folder every package file
  // the offer does not need, leftover temporary files and the old "packs"
  // folder. A single package keeps its file and, with Resume::yes, its
  // unfinished part; a modpack keeps the files and parts of the packs still
  // to be merged (every pack is checked against its digest before use). The
  // merged archive stays either way, and names that are not this cache's
  // are left alone. Links are removed, never followed; errors are ignored.
  void keep_only_bundle(std::string_view tag, Resume resume) const;
  void keep_only_packs(const std::vector<std::string>& pack_sha256s) const;

  // From now on every package is held in memory; the first call logs one
  // line naming the folder and `error` (an errno value). Any thread.
  void stop_writing(int error);

 private:
  // The folder exists (made if need be) and is still ours; false once the
  // cache is known not to be writable.
  bool ensure_dir();
  // Removes every package file of the folder that `keep` does not name.
  void tidy(const std::vector<std::filesystem::path>& keep) const;
  PackageFile stage(const std::filesystem::path& staging, Resume resume, Hash hash, std::size_t gather);

  std::filesystem::path dir_;
  std::atomic<bool> writable_{false};
  std::atomic<bool> told_{false};     // the memory line is written
  std::atomic<bool> dir_made_{false};  // ensure_dir() succeeded once
  std::unique_ptr<Reader> archive_;
};

}  // namespace qor::bundle
