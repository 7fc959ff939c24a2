#include "bundle/package_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "bundle/format.h"
#include "crypto/hash.h"
#include "platform/log.h"
#include "platform/replace_file.h"
#include "platform/stop.h"

namespace qor::bundle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_COMPONENT = 80;
constexpr std::string_view BUNDLE_PREFIX = "bundle-";
constexpr std::string_view PACK_PREFIX = "pack-";
constexpr std::string_view PACKAGE_SUFFIX = ".qormodpkg";
constexpr std::string_view ARCHIVE_NAME = "modpack.qormodpkg";
constexpr std::string_view PART_SUFFIX = ".part";
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::string_view OLD_PACKS_FOLDER = "packs";
// How much of a resumed part is read at a time to bring its digest up to date.
constexpr std::size_t HASH_PIECE = std::size_t{1} << 20;
// A merge's appends shorter than this are gathered into one write; a
// download's are written as they come.
constexpr std::size_t MERGE_GATHER = std::size_t{1} << 20;
constexpr std::size_t DOWNLOAD_GATHER = 0;

enum class CreateDirs { no, yes };

bool safe_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Creates `dir` owner-only when asked and missing; true when it is then a
// real directory (not a link to one) owned by this user, or, when not asked
// to create it, missing. A failed creation leaves errno set.
bool private_directory(const fs::path& dir, CreateDirs create) {
  if (create == CreateDirs::yes && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return create == CreateDirs::no && (errno == ENOENT || errno == ENOTDIR);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    platform::log_line("cache: " + dir.string() + " no es un directorio propio (¿enlace?) — no se usa");
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// True when `instance_dir`, the cache root above it and the root's parent are
// real directories (not links) owned by this user; with CreateDirs::yes the
// missing ones are made first, 0700, and with CreateDirs::no a missing one
// counts as usable.
bool instance_dir_usable(const fs::path& instance_dir, CreateDirs create) {
  const fs::path root = instance_dir.parent_path();
  if (create == CreateDirs::yes) {
    std::error_code ignored;  // HOME itself, made as the user's umask says; a failure shows below
    fs::create_directories(root.parent_path().parent_path(), ignored);
  }
  return private_directory(root.parent_path(), create) && private_directory(root, create) &&
         private_directory(instance_dir, create);
}

bool has_suffix(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

// A name this cache writes into an instance folder, other than the merged
// archive itself.
bool is_package_file(std::string_view name) {
  return name.starts_with(BUNDLE_PREFIX) || name.starts_with(PACK_PREFIX) || has_suffix(name, PART_SUFFIX) ||
         has_suffix(name, TEMPORARY_SUFFIX);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path staged = path;
  staged += suffix;
  return staged;
}

// Brings the `held` bytes of a part into `sha`, a piece at a time; false when
// a read fails or a stop request comes first.
bool hash_held_bytes(int fd, std::uint64_t held, crypto::Sha256Stream& sha) {
  Bytes piece(std::min<std::uint64_t>(held, HASH_PIECE));
  for (std::uint64_t at = 0; at < held; at += piece.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), held - at));
    if (platform::stop_requested() || !platform::read_all_at(fd, at, MutableByteView(piece).first(n)) ||
        !sha.update(ByteView(piece).first(n))) {
      return false;
    }
  }
  return true;
}

// Opens `path` for reading without following a link, and without blocking on
// a FIFO planted there.
platform::UniqueFd open_no_follow(const fs::path& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

PackageCache::PackageCache(std::string_view instance_id) {
  const fs::path root = vivivada_cache_root();
  if (root.empty()) return;
  const fs::path dir = root / sanitize_component(instance_id);
  if (!instance_dir_usable(dir, CreateDirs::no)) return;
  dir_ = dir;
  writable_ = true;
}

fs::path PackageCache::bundle_file(std::string_view tag) const {
  if (dir_.empty() || tag.empty()) return {};
  return dir_ / (std::string(BUNDLE_PREFIX) + sanitize_component(tag) + std::string(PACKAGE_SUFFIX));
}

fs::path PackageCache::archive_file() const { return dir_.empty() ? fs::path() : dir_ / ARCHIVE_NAME; }

fs::path PackageCache::pack_file(std::string_view pack_sha256) const {
  if (dir_.empty()) return {};
  return dir_ / (std::string(PACK_PREFIX) + sanitize_component(pack_sha256) + std::string(PACKAGE_SUFFIX));
}

bool PackageCache::holds_package(const fs::path& path, std::uint64_t expected_size) const {
  if (path.empty()) return false;
  const platform::UniqueFd fd = open_no_follow(path);
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (expected_size != 0 && size != expected_size) return false;
  std::array<std::uint8_t, MAGIC_TEXT_SIZE> magic{};
  return size >= magic.size() && platform::read_all_at(fd.get(), 0, magic) && looks_like_package(magic);
}

bool PackageCache::exists(const fs::path& path) const {
  struct stat info {};
  return !path.empty() && ::lstat(path.c_str(), &info) == 0;
}

std::unique_ptr<Reader> PackageCache::open(const fs::path& path, crypto::KeyView session_key) const {
  auto reader = std::make_unique<Reader>();
  if (!reader->open_file(open_no_follow(path), path.string(), session_key)) return nullptr;
  return reader;
}

PackageCache::Archive PackageCache::load_archive(crypto::KeyView session_key) {
  archive_.reset();
  const fs::path path = archive_file();
  if (!exists(path)) return Archive::absent;
  archive_ = open(path, session_key);
  if (archive_ != nullptr) return Archive::verified;
  platform::log_line("handshake: el .qormodpkg local no verifica con la key actual — se descarta y se baja de nuevo");
  discard(path);
  return Archive::invalid;
}

PackageFile PackageCache::stage_download(const fs::path& final_path, Resume resume, Hash hash) {
  if (final_path.empty()) return PackageFile(hash);
  const fs::path part = with_suffix(final_path, PART_SUFFIX);
  // A checked pack that an earlier run did not get to merge is taken as a
  // whole part, and checked again.
  if (resume == Resume::yes && hash == Hash::sha256 && !exists(part) && holds_package(final_path, 0)) {
    (void)::rename(final_path.c_str(), part.c_str());
  }
  return stage(part, resume, hash, DOWNLOAD_GATHER);
}

PackageFile PackageCache::stage_archive() {
  if (dir_.empty()) return PackageFile();
  return stage(with_suffix(archive_file(), TEMPORARY_SUFFIX), Resume::no, Hash::none, MERGE_GATHER);
}

// With Resume::yes, a regular file at `staging` is kept and its bytes are
// brought into the digest. Otherwise the file is created afresh, owner-only.
PackageFile PackageCache::stage(const fs::path& staging, Resume resume, Hash hash, std::size_t gather) {
  PackageFile file(hash);
  if (!ensure_dir()) return file;
  if (resume == Resume::yes) {
    platform::UniqueFd fd(::open(staging.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) {
      const auto held = static_cast<std::uint64_t>(info.st_size);
      if (file.sha_ == nullptr || hash_held_bytes(fd.get(), held, *file.sha_)) {
        file.adopt(std::move(fd), staging, held, gather, this);
        return file;
      }
      if (platform::stop_requested()) return PackageFile(hash);  // the part stays for the next run
      file = PackageFile(hash);
    }
  }
  platform::UniqueFd fd = platform::create_fresh_file(staging, platform::FileAccess::owner_only);
  if (!fd.valid()) {
    stop_writing(errno);
    return file;
  }
  file.adopt(std::move(fd), staging, 0, gather, this);
  return file;
}

bool PackageCache::commit(PackageFile& file, const fs::path& final_path) {
  if (file.in_memory()) return true;
  if (!file.write_pending()) return false;
  if (file.in_memory()) return true;
  if (!platform::sync_and_rename(file.fd_.get(), file.path(), final_path)) return file.fall_back_to_memory(errno);
  file.path_ = final_path;
  return true;
}

void PackageCache::discard(PackageFile& file) {
  if (!file.in_memory()) ::unlink(file.path().c_str());
  file.fd_.reset();  // what is still gathered is not written to the removed file
  file = PackageFile();
}

void PackageCache::discard(const fs::path& path) {
  if (path.empty()) return;
  if (path == archive_file()) archive_.reset();
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) return;
  platform::log_line("handshake: no se pudo borrar la cache local (" + ec.message() + ") — se vacia");
  const platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.valid()) (void)::ftruncate(fd.get(), 0);
}

void PackageCache::keep_only_bundle(std::string_view tag, Resume resume) const {
  const fs::path file = bundle_file(tag);
  std::vector<fs::path> keep = {file};
  if (resume == Resume::yes) keep.push_back(with_suffix(file, PART_SUFFIX));
  tidy(keep);
}

void PackageCache::keep_only_packs(const std::vector<std::string>& pack_sha256s) const {
  std::vector<fs::path> keep;
  for (const std::string& pack : pack_sha256s) {
    keep.push_back(pack_file(pack));
    keep.push_back(with_suffix(pack_file(pack), PART_SUFFIX));
  }
  tidy(keep);
}

void PackageCache::tidy(const std::vector<fs::path>& keep) const {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_ / OLD_PACKS_FOLDER, ec);
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!is_package_file(path.filename().string())) continue;
    if (std::find(keep.begin(), keep.end(), path) != keep.end()) continue;
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

void PackageCache::stop_writing(int error) {
  writable_ = false;
  if (told_.exchange(true)) return;
  platform::log_line("cache: no se puede escribir en " + dir_.string() + " (" + platform::errno_text(error) +
                     ") — los paquetes se sirven desde memoria");
}

bool PackageCache::ensure_dir() {
  if (!writable_.load()) return false;
  if (dir_made_.load()) return true;
  if (!instance_dir_usable(dir_, CreateDirs::yes)) {
    stop_writing(errno);
    return false;
  }
  dir_made_ = true;
  return true;
}

}  // namespace qor::bundle
