/*
 * Builds replace_file from two steps that can also be called alone: create_fresh_file, then
 * write_all, then sync_and_rename.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qor::platform {

UniqueFd create_fresh_file(const std::filesystem::path& path, FileAccess access) {
  ::unlink(path.c_str());
  // open applies the umask to either mode, so 0600 stays 0600 under the common masks.
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool sync_and_rename(int fd, const std::filesystem::path& temporary, const std::filesystem::path& path) {
  return ::fsync(fd) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
}

bool replace_file(const std::filesystem::path& path, ByteView bytes, FileAccess access) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  const UniqueFd fd = create_fresh_file(temporary, access);
  if (!fd.valid()) return false;
  if (write_all(fd.get(), bytes) && sync_and_rename(fd.get(), temporary, path)) return true;
  // errno is saved before the cleanup unlink can change it, so the caller sees the cause of the
  // failure.
  const int error = errno;
  ::unlink(temporary.c_str());
  errno = error;
  return false;
}

}  // namespace qor::platform
