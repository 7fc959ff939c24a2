#include "net/bundle_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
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

// Writes and flushes `bytes` to `tmp`; false (file possibly half written) on
// any write or close error.
bool write_durably(const fs::path& tmp, ByteView bytes) {
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return false;
  if (!platform::write_all(fd.get(), bytes)) return false;
  // Durability is best effort: a package that did not reach the disk whole
  // fails verification on the next start and is fetched again.
  (void)::fsync(fd.get());
  return ::close(fd.release()) == 0;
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
  return root / sanitize_component(instance_id) /
         (std::string(BUNDLE_PREFIX) + sanitize_component(tag) + ".qormodpkg");
}

bool load_cached_bundle(const fs::path& path, std::uint64_t expected_size, Bytes& out) {
  out.clear();
  if (path.empty()) return false;
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || (expected_size != 0 && expected_size != size)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.resize(size);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size || !bundle::looks_like_package(out)) {
    out.clear();
    return false;
  }
  return true;
}

void save_bundle_to_cache(const fs::path& path, ByteView bytes) {
  if (path.empty()) return;
  const fs::path dir = path.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  remove_other_bundles(dir, path);
  fs::path tmp = path;
  tmp += ".tmp";
  if (!write_durably(tmp, bytes)) {
    fs::remove(tmp, ec);
    return;
  }
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
}

void discard_cached_bundle(const fs::path& path) {
  if (path.empty()) return;
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) return;
  platform::log_line("handshake: no se pudo borrar la cache local (" + ec.message() + ") — se vacia");
  std::error_code ignored;
  fs::resize_file(path, 0, ignored);
}

}  // namespace qor::net
