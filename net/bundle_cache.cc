#include "net/bundle_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "bundle/format.h"
#include "platform/log.h"
#include "platform/unique_fd.h"

namespace qor::net {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_COMPONENT = 80;
constexpr std::string_view BUNDLE_PREFIX = "bundle-";

bool safe_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Older package versions of the instance and their leftover temporary files.
// Removing a link removes the link, never what it points at.
void remove_other_bundles(const fs::path& dir, const fs::path& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(BUNDLE_PREFIX) && it->path() != keep) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Creates `dir` owner-only when asked and missing; true when it is then a
// real directory (not a link to one) owned by this user, or, when not asked
// to create it, missing.
bool private_directory(const fs::path& dir, CreateDirs create) {
  if (create == CreateDirs::yes && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return create == CreateDirs::no && (errno == ENOENT || errno == ENOTDIR);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    platform::log_line("cache: " + dir.string() + " no es un directorio propio (¿enlace?) — no se usa");
    return false;
  }
  return true;
}

// Writes and flushes `bytes` to `tmp`, a name that nothing else may hold: a
// stale file or a planted link there is removed first, and the create fails
// rather than follow a link that appears in between. False (file possibly
// half written) on any error.
bool write_durably(const fs::path& tmp, ByteView bytes) {
  ::unlink(tmp.c_str());
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  if (!platform::write_all(fd.get(), bytes)) return false;
  // Durability is best effort: a package that did not reach the disk whole
  // fails verification on the next start and is fetched again.
  (void)::fsync(fd.get());
  return ::close(fd.release()) == 0;
}

// The whole regular file at `path`, a link not followed, when it holds
// `expected_size` bytes (0: any size up to the largest package).
bool read_whole_file(const fs::path& path, std::uint64_t expected_size, Bytes& out) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (expected_size != 0 ? size != expected_size : size > bundle::MAX_PACKAGE_BYTES) return false;
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path vivivada_cache_root() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  return fs::path(home) / ".corvalinclient" / "vaskor-bundle-cache";
}

std::string sanitize_component(std::string_view text) {
  std::string out(text.substr(0, MAX_COMPONENT));
  for (char& c : out) {
    if (!safe_byte(c)) c = '_';
  }
  return out.empty() ? "_" : out;
}

fs::path bundle_cache_file(std::string_view instance_id, std::string_view tag) {
  if (tag.empty()) return {};
  const fs::path root = vivivada_cache_root();
  if (root.empty()) return {};
  const fs::path dir = root / sanitize_component(instance_id);
  if (!instance_dir_usable(dir, CreateDirs::no)) return {};
  return dir / (std::string(BUNDLE_PREFIX) + sanitize_component(tag) + ".qormodpkg");
}

bool instance_dir_usable(const fs::path& instance_dir, CreateDirs create) {
  if (instance_dir.empty()) return false;
  const fs::path root = instance_dir.parent_path();
  if (create == CreateDirs::yes) {
    std::error_code ignored;  // HOME itself, made as the user's umask says; a failure shows below
    fs::create_directories(root.parent_path().parent_path(), ignored);
  }
  return private_directory(root.parent_path(), create) && private_directory(root, create) &&
         private_directory(instance_dir, create);
}

bool load_cached_bundle(const fs::path& path, std::uint64_t expected_size, Bytes& out) {
  out.clear();
  if (path.empty() || !read_whole_file(path, expected_size, out) || !bundle::looks_like_package(out)) {
    out.clear();
    return false;
  }
  return true;
}

void save_bundle_to_cache(const fs::path& path, ByteView bytes) {
  if (path.empty()) return;
  const fs::path dir = path.parent_path();
  if (!instance_dir_usable(dir, CreateDirs::yes)) return;
  remove_other_bundles(dir, path);
  fs::path tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  if (!write_durably(tmp, bytes)) {
    fs::remove(tmp, ec);
    return;
  }
  // rename() replaces whatever is at `path`, a link included, without
  // following it.
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
}

void discard_cached_bundle(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) return;
  platform::log_line("handshake: no se pudo borrar la cache local (" + ec.message() + ") — se vacia");
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) (void)::ftruncate(fd.get(), 0);
}

}  // namespace qor::net
