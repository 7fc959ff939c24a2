/*
 * Holds one package while it arrives, either in a file with a write buffer or wholly in memory,
 * and can stream SHA-256 over every appended byte. On disk, size_ counts every appended byte and
 * written_ those already in the file, so pending_ holds the rest: size_ equals written_ plus
 * pending_.size(). When a write, truncate or fsync fails, fall_back_to_memory() reads the file
 * back, joins the pending bytes, unlinks the file and tells the owning cache to stop writing. From
 * then on in_memory() holds, and every call uses memory_ instead of the descriptor.
 */
#include "bundle/package_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>

#include "bundle/package_cache.h"
#include "platform/log.h"

namespace qor::bundle {

namespace {

// Appends `bytes` to `memory`; false (logged) when memory runs out.
bool append_to(Bytes& memory, ByteView bytes) {
  // Only bad_alloc is caught; the caller then reports failure through its own false.
  try {
    memory.insert(memory.end(), bytes.begin(), bytes.end());
    return true;
  } catch (const std::bad_alloc&) {
    platform::log_line("paquete: no hay memoria para " + std::to_string(memory.size() + bytes.size()) + " bytes");
    return false;
  }
}

}  // namespace

PackageFile::PackageFile(Hash hash) : hash_(hash) {
  // Without Hash::sha256 there is no stream, and digest() returns false.
  if (hash_ == Hash::sha256) sha_ = std::make_unique<crypto::Sha256Stream>();
}

// Pending bytes reach the file without an fsync, so a part left by a cut transfer holds everything
// that arrived.
PackageFile::~PackageFile() { write_pending_quietly(); }

PackageFile::PackageFile(PackageFile&&) noexcept = default;

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this == &other) return *this;
  // This object's own pending bytes go to its own file before its descriptor is replaced.
  write_pending_quietly();
  cache_ = other.cache_;
  fd_ = std::move(other.fd_);
  path_ = std::move(other.path_);
  memory_ = std::move(other.memory_);
  pending_ = std::move(other.pending_);
  size_ = other.size_;
  written_ = other.written_;
  gather_ = other.gather_;
  hash_ = other.hash_;
  sha_ = std::move(other.sha_);
  return *this;
}

// Buffered bytes still reach the file when the object goes, so that a part
// left by a cut transfer holds everything that arrived.
void PackageFile::write_pending_quietly() {
  // Errors are dropped because destructors and move assignment cannot report them.
  if (!in_memory() && !pending_.empty()) (void)platform::write_all_at(fd_.get(), written_, pending_);
}

// `held` is what the file already contains, so appends continue at that offset and size_ counts
// those bytes too.
void PackageFile::adopt(platform::UniqueFd fd, std::filesystem::path path, std::uint64_t held, std::size_t gather,
                        PackageCache* cache) {
  fd_ = std::move(fd);
  path_ = std::move(path);
  size_ = held;
  written_ = held;
  gather_ = gather;
  cache_ = cache;
}

void PackageFile::reserve(std::uint64_t total) {
  if (!in_memory()) return;
  try {
    memory_.reserve(total);
  } catch (const std::exception&) {
    // Only a hint: the bytes then grow as they arrive.
  }
}

bool PackageFile::append(ByteView bytes) {
  // The hash and size_ are updated before the bytes are stored, so the digest covers every byte
  // wherever it ends up.
  if (sha_ != nullptr && !sha_->update(bytes)) return false;
  size_ += bytes.size();
  if (in_memory()) return append_to(memory_, bytes);
  // With gather_ 100, appending 30 buffers it; a following 80 joins the buffer (110 bytes) and is
  // written as one piece; a 150-byte piece with an empty buffer goes straight to the file.
  if (!pending_.empty() || bytes.size() < gather_) {
    if (!append_to(pending_, bytes)) return false;
    return pending_.size() < gather_ || write_pending();
  }
  // A large piece goes out at once, without a copy through the buffer.
  if (platform::write_all_at(fd_.get(), written_, bytes)) {
    written_ += bytes.size();
    return true;
  }
  // The fallback first moves the file's bytes to memory, so this piece lands after them in order.
  return fall_back_to_memory(errno) && append_to(memory_, bytes);
}

bool PackageFile::write_at(std::uint64_t offset, ByteView bytes) {
  // Pending bytes are written first; otherwise they could later overwrite this positioned write
  // when flushed at written_.
  if (!in_memory() && !write_pending()) return false;
  if (!in_memory()) {
    if (platform::write_all_at(fd_.get(), offset, bytes)) return true;
    if (!fall_back_to_memory(errno)) return false;
  }
  std::copy(bytes.begin(), bytes.end(), memory_.begin() + static_cast<std::ptrdiff_t>(offset));
  return true;
}

// The hash restarts too, so a digest after clear() covers only what is appended afterwards.
bool PackageFile::clear() {
  size_ = 0;
  written_ = 0;
  Bytes().swap(pending_);
  Bytes().swap(memory_);
  if (hash_ == Hash::sha256) sha_ = std::make_unique<crypto::Sha256Stream>();
  if (!in_memory() && ::ftruncate(fd_.get(), 0) != 0) return fall_back_to_memory(errno);
  return true;
}

bool PackageFile::flush() {
  if (in_memory()) return true;
  if (!write_pending()) return false;
  // write_pending() may itself have fallen back to memory, in which case there is nothing to sync.
  if (in_memory()) return true;
  return ::fsync(fd_.get()) == 0 || fall_back_to_memory(errno);
}

bool PackageFile::read_at(std::uint64_t offset, MutableByteView out) const {
  // Checking offset > size_ first keeps size_ - offset from wrapping around.
  if (offset > size_ || size_ - offset < out.size()) return false;
  if (in_memory()) {
    std::copy_n(memory_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return true;
  }
  // The part below written_ is in the file, the rest still in pending_.
  const auto from_file = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), written_ - std::min(offset, written_)));
  if (from_file > 0 && !platform::read_all_at(fd_.get(), offset, out.first(from_file))) return false;
  if (from_file == out.size()) return true;
  const std::uint64_t rest_at = offset + from_file - written_;
  std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(rest_at), out.size() - from_file,
              out.begin() + static_cast<std::ptrdiff_t>(from_file));
  return true;
}

bool PackageFile::digest(crypto::Digest& out) { return sha_ != nullptr && sha_->finish(out); }

// Returns only memory_: for a package still on disk this is empty, and size_ is reset either way.
Bytes PackageFile::take_bytes() {
  size_ = 0;
  return std::move(memory_);
}

bool PackageFile::write_pending() {
  if (pending_.empty()) return true;
  if (!platform::write_all_at(fd_.get(), written_, pending_)) return fall_back_to_memory(errno);
  written_ += pending_.size();
  pending_.clear();
  return true;
}

bool PackageFile::fall_back_to_memory(int error) {
  Bytes held;
  try {
    // written_ bytes are held in the file; allocating them first means a failure leaves the file
    // and its descriptor untouched.
    held.resize(written_);
  } catch (const std::bad_alloc&) {
    platform::log_line("paquete: no hay memoria para " + std::to_string(written_) + " bytes");
    return false;
  }
  if (!platform::read_all_at(fd_.get(), 0, held) || !append_to(held, pending_)) {
    platform::log_line("paquete: no se pudo releer " + path_.string());
    return false;
  }
  memory_ = std::move(held);
  Bytes().swap(pending_);
  fd_.reset();
  ::unlink(path_.c_str());
  if (cache_ != nullptr) cache_->stop_writing(error);
  path_.clear();
  return true;
}

}  // namespace qor::bundle
