/*
 * Implements the descriptor owner's move and close, and three loops that push or pull a whole
 * buffer through write, pwrite and pread, resuming after short transfers and EINTR.
 */
#include "platform/unique_fd.h"

#include <unistd.h>

#include <cerrno>

namespace qor::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 also counts as failure, which ends the loop instead of retrying without
    // progress.
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_all_at(int fd, std::uint64_t offset, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // The offset advances by the bytes written, so a short write resumes just after them: 10 bytes
    // at offset 100 with 4 written retries 6 bytes at 104.
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool read_all_at(int fd, std::uint64_t offset, MutableByteView out) {
  while (!out.empty()) {
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // End of file: errno is zeroed so callers can tell it apart from a read error, where errno
    // stays as pread set it.
    if (n == 0) errno = 0;
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace qor::platform
