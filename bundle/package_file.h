// A package being written: a staging file of the package cache (a download's
// partial file, a merge's temporary file) or, where the cache cannot be
// written, memory. A merge's many small appends are gathered into large
// writes; a download's go to the file as they come, so that a process killed
// mid-download leaves every byte that arrived. The SHA-256 of everything
// held can be kept as it arrives. When a write to the file fails (a full disk), what
// the file held moves to memory, the file is removed and the rest follows in
// memory: the writer carries on, and the cache says once that it serves from
// memory. One thread at a time; PackageCache makes the file kind and gives it
// its final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "crypto/hash.h"
#include "platform/bytes.h"
#include "platform/unique_fd.h"

namespace qor::bundle {

class PackageCache;

enum class Hash { none, sha256 };

class PackageFile {
 public:
  // An empty package in memory.
  explicit PackageFile(Hash hash = Hash::none);
  ~PackageFile();
  PackageFile(PackageFile&&) noexcept;
  PackageFile& operator=(PackageFile&&) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Bytes held, buffered ones included: where a resumed download goes on.
  std::uint64_t size() const { return size_; }
  bool in_memory() const { return !fd_.valid(); }
  // The staging file; empty in memory.
  const std::filesystem::path& path() const { return path_; }

  // Room for `total` bytes when held in memory, so that a large package is
  // not copied as it grows; a hint only.
  void reserve(std::uint64_t total);
  // Adds `bytes` at the end. False only when neither the file nor memory can
  // take them (logged).
  bool append(ByteView bytes);
  // Overwrites held bytes from `offset` on. REQUIRES: offset + bytes.size()
  // <= size().
  bool write_at(std::uint64_t offset, ByteView bytes);
  // Drops everything held, and the digest with it.
  bool clear();
  // Writes out the buffered bytes and syncs the file to disk.
  bool flush();
  // Copies held bytes from `offset` on into `out`, buffered ones included.
  bool read_at(std::uint64_t offset, MutableByteView out) const;
  // The SHA-256 of everything held; the digest is then spent until clear().
  // REQUIRES: made with Hash::sha256.
  bool digest(crypto::Digest& out);
  // Everything held, moved out of memory. REQUIRES: in_memory().
  Bytes take_bytes();

 private:
  friend class PackageCache;

  // Takes over `fd`, a staging file at `path` holding `held` bytes already
  // hashed into the digest (when there is one); appends shorter than
  // `gather` bytes are gathered before they are written.
  void adopt(platform::UniqueFd fd, std::filesystem::path path, std::uint64_t held, std::size_t gather,
             PackageCache* cache);
  bool write_pending();
  void write_pending_quietly();
  // After a failed write: the file's bytes move to memory, the file goes.
  bool fall_back_to_memory(int error);

  PackageCache* cache_ = nullptr;  // told about a failed write; not owned
  platform::UniqueFd fd_;
  std::filesystem::path path_;
  Bytes memory_;   // everything held, in memory
  Bytes pending_;  // appended to the file but not written yet
  std::size_t gather_ = 0;  // appends shorter than this wait in pending_
  std::uint64_t size_ = 0;     // held, pending bytes included
  std::uint64_t written_ = 0;  // in the file
  Hash hash_ = Hash::none;
  std::unique_ptr<crypto::Sha256Stream> sha_;
};

}  // namespace qor::bundle
