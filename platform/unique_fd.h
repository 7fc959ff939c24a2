// A move-only owner of one file descriptor; closes it on destruction.
// Not thread-safe: one owner at a time.
#pragma once

#include "platform/bytes.h"

namespace qor::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing; returns the descriptor.
  int release();
  // Closes the owned descriptor (if any) and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of `bytes`, resuming after short writes and signal
// interruptions. False on the first error, with errno set.
bool write_all(int fd, ByteView bytes);

// The same at `offset` of a file, without moving its position (pwrite).
bool write_all_at(int fd, std::uint64_t offset, ByteView bytes);

// Fills `out` from `offset` of a file without moving its position (pread),
// resuming short reads. False at the end of the file first (errno 0) or on
// an error (errno set).
bool read_all_at(int fd, std::uint64_t offset, MutableByteView out);

}  // namespace qor::platform
