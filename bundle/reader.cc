#include "bundle/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "bundle/blob.h"
#include "crypto/hash.h"
#include "platform/log.h"
#include "platform/stop.h"

namespace qor::bundle {

namespace {

using platform::log_line;

// How much of a file the MAC check reads at a time: large enough that the
// reads cost little beside the MAC, small beside any package.
constexpr std::size_t MAC_PIECE = std::size_t{1} << 20;

// True when [offset, offset + length) lies inside `size` bytes; never wraps.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && size - offset >= length;
}

}  // namespace

bool Reader::open_memory(Bytes&& bytes, crypto::KeyView session_key) {
  close();
  if (bytes.size() < HEADER_SIZE) {
    log_line("Reader::open_memory: buffer más chico que el header");
    return false;
  }
  buffer_ = std::move(bytes);
  size_ = buffer_.size();
  kind_ = Kind::memory;
  opened_ = load_memory(session_key);
  return opened_;
}

bool Reader::open(const std::filesystem::path& path, crypto::KeyView session_key) {
  close();
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) {
    log_line("Reader: no se pudo abrir " + path.string());
    return false;
  }
  return open_file(std::move(file), path.string(), session_key);
}

bool Reader::open_file(platform::UniqueFd file, std::string_view name, crypto::KeyView session_key) {
  close();
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    log_line("Reader: no se pudo abrir " + std::string(name));
    return false;
  }
  file_ = std::move(file);
  kind_ = Kind::file;
  size_ = static_cast<std::uint64_t>(info.st_size);
  if (size_ < HEADER_SIZE) {
    log_line("Reader: archivo más pequeño que el header (corrupto)");
    return false;
  }
  opened_ = load_file(session_key);
  return opened_;
}

bool Reader::read_at(std::uint64_t offset, std::uint64_t length, std::uint8_t* destination) const {
  if (kind_ == Kind::none || !inside(offset, length, size_)) return false;
  if (kind_ == Kind::file) {
    return platform::read_all_at(file_.get(), offset, MutableByteView(destination, static_cast<std::size_t>(length)));
  }
  if (length != 0) std::memcpy(destination, buffer_.data() + offset, length);
  return true;
}

bool Reader::read_entry_by_path(std::string_view mod_id, std::string_view path, Bytes& out) const {
  if (!opened_) return false;
  const auto mod = by_mod_.find(mod_id);
  if (mod == by_mod_.end()) return false;
  const auto found = mod->second.entry_by_path.find(path);
  if (found == mod->second.entry_by_path.end()) return false;
  const Entry& entry = manifest_.mods[mod->second.mod].entries[found->second];
  if (entry.size < BLOB_OVERHEAD) {
    log_line("entry " + entry.path + ": size < BLOB_OVERHEAD");
    return false;
  }
  // Checked before anything is allocated for it: the manifest comes with the
  // package.
  if (!inside(entry.offset, entry.size, size_)) {
    log_line("entry " + entry.path + ": read_at falló");
    return false;
  }
  // The sealed blob of a memory source is read where it lies, without a copy;
  // a file source's is read into a buffer of this call's own, left
  // uninitialised: the read fills it. Either way the plaintext goes to `out`.
  std::unique_ptr<std::uint8_t[]> scratch;
  ByteView blob;
  if (kind_ == Kind::memory) {
    blob = ByteView(buffer_).subspan(entry.offset, entry.size);
  } else {
    scratch.reset(new std::uint8_t[entry.size]);
    blob = ByteView(scratch.get(), entry.size);
    if (!read_at(entry.offset, entry.size, scratch.get())) {
      log_line("entry " + entry.path + ": read_at falló");
      return false;
    }
  }
  // Decryption writes every byte, or zeros them all when it fails.
  out.resize(entry.size - BLOB_OVERHEAD);
  if (!open_blob(keys_.aes_key, blob, as_bytes(entry.path), out)) {
    log_line("entry " + entry.path + ": aes-gcm decrypt falló");
    return false;
  }
  return true;
}

const Mod* Reader::find_mod(std::string_view mod_id) const {
  const auto found = by_mod_.find(mod_id);
  return found == by_mod_.end() ? nullptr : &manifest_.mods[found->second.mod];
}

void Reader::close() {
  file_.reset();
  Bytes().swap(buffer_);
  size_ = 0;
  kind_ = Kind::none;
  opened_ = false;
  by_mod_.clear();
  manifest_.mods.clear();
}

bool Reader::load_memory(crypto::KeyView session_key) {
  if (!Header::from_bytes(buffer_, header_) || !derive_keys(session_key, keys_)) return false;
  if (!verify_container(keys_.hmac_key, buffer_)) {
    log_line("Reader: HMAC tail no matchea — bundle modificado o key incorrecta");
    return false;
  }
  if (!check_index_location()) return false;
  if (!decrypt_index(ByteView(buffer_).subspan(header_.index_offset, header_.index_size))) return false;
  build_index();
  return true;
}

bool Reader::load_file(crypto::KeyView session_key) {
  std::array<std::uint8_t, HEADER_SIZE> head{};
  if (!read_at(0, head.size(), head.data())) {
    log_line("Reader: no se pudo leer todo el archivo");
    return false;
  }
  if (!Header::from_bytes(head, header_) || !derive_keys(session_key, keys_) || !verify_file_mac()) return false;
  if (!check_index_location()) return false;
  Bytes index(header_.index_size);
  if (!read_at(header_.index_offset, index.size(), index.data())) {
    log_line("Reader: no se pudo leer todo el archivo");
    return false;
  }
  if (!decrypt_index(index)) return false;
  build_index();
  return true;
}

// The container MAC over the whole file, read once in order, with the MAC
// field counted as zeros. A stop request ends it between two pieces: a large
// package takes seconds.
bool Reader::verify_file_mac() {
  // Generous read-ahead for this one pass, then the kernel's usual one again
  // for the entries, which are read where they are asked for.
  (void)::posix_fadvise(file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  const bool verified = file_mac_matches();
  (void)::posix_fadvise(file_.get(), 0, 0, POSIX_FADV_NORMAL);
  return verified;
}

bool Reader::file_mac_matches() {
  crypto::HmacStream mac(keys_.hmac_key);
  Bytes piece(std::min<std::uint64_t>(size_, MAC_PIECE));
  bool fed = true;
  for (std::uint64_t offset = 0; offset < size_ && fed;) {
    if (platform::stop_requested()) {
      log_line("Reader: verificación interrumpida, el proceso se está deteniendo");
      return false;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size_ - offset));
    if (!read_at(offset, n, piece.data())) {
      log_line("Reader: no se pudo leer todo el archivo");
      return false;
    }
    if (offset == 0) std::fill_n(piece.begin() + HMAC_OFFSET, HMAC_SIZE, std::uint8_t{0});
    fed = mac.update(ByteView(piece).first(n));
    offset += n;
  }
  crypto::Digest computed{};
  if (!fed || !mac.finish(computed) || !crypto::digests_equal(computed, header_.hmac)) {
    log_line("Reader: HMAC tail no matchea — bundle modificado o key incorrecta");
    return false;
  }
  return true;
}

bool Reader::check_index_location() {
  if (!inside(header_.index_offset, header_.index_size, size_)) {
    log_line("Reader: index_offset+size pasa del fin");
    return false;
  }
  if (header_.index_size < BLOB_OVERHEAD) {
    log_line("Reader: index_size < blob_overhead");
    return false;
  }
  return true;
}

bool Reader::decrypt_index(ByteView index) {
  Bytes json(index.size() - BLOB_OVERHEAD, 0);
  if (!open_blob(keys_.aes_key, index, MAGIC, json)) {
    log_line("Reader: index decrypt falló");
    return false;
  }
  if (!parse_manifest_from_json(as_text(json), manifest_)) {
    log_line("Reader: manifest parse falló");
    return false;
  }
  return true;
}

void Reader::build_index() {
  for (std::size_t m = 0; m < manifest_.mods.size(); ++m) {
    const Mod& mod = manifest_.mods[m];
    const auto [slot, inserted] = by_mod_.try_emplace(mod.id, ModIndex{m, {}});
    if (!inserted) continue;
    slot->second.entry_by_path.reserve(mod.entries.size());
    for (std::size_t e = 0; e < mod.entries.size(); ++e) {
      slot->second.entry_by_path.try_emplace(mod.entries[e].path, e);
    }
  }
}

}  // namespace qor::bundle
