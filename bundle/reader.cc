#include "bundle/reader.h"

#include <cstring>
#include <limits>
#include <string>

#include "bundle/blob.h"
#include "platform/log.h"

namespace qor::bundle {

namespace {

using platform::log_line;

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
  kind_ = Kind::memory;
  opened_ = load(buffer_, session_key, ParseLine::yes);
  return opened_;
}

bool Reader::open(const std::filesystem::path& path, crypto::KeyView session_key) {
  close();
  file_.open(path, std::ios::binary);
  if (!file_.is_open()) {
    log_line("Reader: no se pudo abrir " + path.string());
    return false;
  }
  kind_ = Kind::file;
  file_.seekg(0, std::ios::end);
  const std::streamoff length = file_.tellg();
  if (length >= 0 && static_cast<std::uint64_t>(length) < HEADER_SIZE) {
    log_line("Reader: archivo más pequeño que el header (corrupto)");
    return false;
  }
  Bytes whole(length < 0 ? 0 : static_cast<std::size_t>(length));
  if (length < 0 || !read_at(0, whole.size(), whole.data())) {
    log_line("Reader: no se pudo leer todo el archivo");
    return false;
  }
  opened_ = load(whole, session_key, ParseLine::no);
  return opened_;
}

bool Reader::read_at(std::uint64_t offset, std::uint64_t length, std::uint8_t* destination) {
  switch (kind_) {
    case Kind::memory:
      if (!inside(offset, length, buffer_.size())) return false;
      if (length != 0) std::memcpy(destination, buffer_.data() + offset, length);
      return true;
    case Kind::file: {
      constexpr auto STREAM_MAX = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());
      if (offset > STREAM_MAX || length > STREAM_MAX) return false;
      file_.clear();
      file_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
      if (file_.fail()) return false;
      file_.read(reinterpret_cast<char*>(destination), static_cast<std::streamsize>(length));
      return static_cast<std::uint64_t>(file_.gcount()) == length;
    }
    case Kind::none:
      break;
  }
  return false;
}

bool Reader::read_entry_by_path(std::string_view mod_id, std::string_view path, Bytes& out) {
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
  Bytes scratch;
  ByteView blob;
  if (!read_blob(entry, scratch, blob)) {
    log_line("entry " + entry.path + ": read_at falló");
    return false;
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
  if (file_.is_open()) file_.close();
  Bytes().swap(buffer_);
  kind_ = Kind::none;
  opened_ = false;
  by_mod_.clear();
  manifest_.mods.clear();
}

bool Reader::load(MutableByteView container, crypto::KeyView session_key, ParseLine parse_line) {
  if (!Header::from_bytes(container, header_) || !derive_keys(session_key, keys_)) return false;
  if (!verify_container(keys_.hmac_key, container)) {
    log_line("Reader: HMAC tail no matchea — bundle modificado o key incorrecta");
    return false;
  }
  if (!inside(header_.index_offset, header_.index_size, container.size())) {
    log_line("Reader: index_offset+size pasa del fin");
    return false;
  }
  if (header_.index_size < BLOB_OVERHEAD) {
    log_line("Reader: index_size < blob_overhead");
    return false;
  }
  if (!decrypt_index(container, parse_line)) return false;
  build_index();
  return true;
}

bool Reader::decrypt_index(ByteView container, ParseLine parse_line) {
  const ByteView blob = container.subspan(header_.index_offset, header_.index_size);
  Bytes json(blob.size() - BLOB_OVERHEAD, 0);
  if (!open_blob(keys_.aes_key, blob, MAGIC, json)) {
    log_line("Reader: index decrypt falló");
    return false;
  }
  if (!parse_manifest_from_json(as_text(json), manifest_)) {
    if (parse_line == ParseLine::yes) log_line("Reader: manifest parse falló");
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

// A memory source is decrypted in place; a file source is read into `scratch`.
bool Reader::read_blob(const Entry& entry, Bytes& scratch, ByteView& blob) {
  if (kind_ == Kind::memory) {
    if (!inside(entry.offset, entry.size, buffer_.size())) return false;
    blob = ByteView(buffer_).subspan(entry.offset, entry.size);
    return true;
  }
  scratch.resize(entry.size);
  blob = scratch;
  return read_at(entry.offset, entry.size, scratch.data());
}

}  // namespace qor::bundle
