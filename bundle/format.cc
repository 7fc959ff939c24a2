/*
 * Encodes and decodes the 64-byte container header with explicit little-endian byte loops,
 * independent of host byte order. from_bytes checks length and magic before touching `header`,
 * fills every field, and only then checks the version. write_header builds the bytes in a scratch
 * buffer with the public w_u* appenders and copies them over the start of `out`.
 */
#include "bundle/format.h"

#include <algorithm>
#include <string>

#include "platform/log.h"

namespace qor::bundle {

namespace {

// Reads `size` bytes at `offset` as a little-endian unsigned integer.
std::uint64_t read_le(ByteView bytes, std::size_t offset, std::size_t size) {
  std::uint64_t value = 0;
  // Walks from the most significant byte down, shifting the earlier bytes up; bytes 88 77 at
  // `offset` with size 2 give 0x7788.
  for (std::size_t i = size; i-- > 0;) value = (value << 8) | bytes[offset + i];
  return value;
}

void append_le(Bytes& out, std::uint64_t value, std::size_t size) {
  // Byte i holds bits 8i to 8i+7, so 0x04030201 with size 4 appends 01 02 03 04.
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

bool Header::from_bytes(ByteView bytes, Header& header) {
  if (bytes.size() < HEADER_SIZE) {
    platform::log_line("bundle header: buffer demasiado corto (" + std::to_string(bytes.size()) + "B)");
    return false;
  }
  // All twelve magic bytes are compared, including the three zero bytes after the name.
  if (!std::equal(MAGIC.begin(), MAGIC.end(), bytes.begin())) {
    platform::log_line("bundle header: magic no matchea");
    return false;
  }
  header.version = static_cast<std::uint16_t>(read_le(bytes, VERSION_OFFSET, 2));
  header.flags = static_cast<std::uint16_t>(read_le(bytes, FLAGS_OFFSET, 2));
  header.index_offset = read_le(bytes, INDEX_OFFSET_OFFSET, 8);
  header.index_size = static_cast<std::uint32_t>(read_le(bytes, INDEX_SIZE_OFFSET, 4));
  std::copy_n(bytes.begin() + HMAC_OFFSET, HMAC_SIZE, header.hmac.begin());
  // The version is checked only after decoding, so a caller can still see which version a refused
  // header carries.
  if (header.version != FORMAT_VERSION) {
    platform::log_line("bundle header: version desconocida " + std::to_string(header.version));
    return false;
  }
  return true;
}

void write_header(const Header& header, MutableByteView out) {
  Bytes encoded(MAGIC.begin(), MAGIC.end());
  encoded.reserve(HEADER_SIZE);
  w_u16(encoded, header.version);
  w_u16(encoded, header.flags);
  w_u64(encoded, header.index_offset);
  w_u32(encoded, header.index_size);
  encoded.insert(encoded.end(), header.hmac.begin(), header.hmac.end());
  // The reserved word is always written as 0, whatever `out` held there before.
  w_u32(encoded, 0);
  std::copy(encoded.begin(), encoded.end(), out.begin());
}

bool looks_like_package(ByteView bytes) {
  // Only the nine name bytes are compared, so a buffer with an unknown version, or shorter than a
  // header, still counts as long as it has those nine bytes.
  return bytes.size() >= MAGIC_TEXT_SIZE &&
         std::equal(MAGIC.begin(), MAGIC.begin() + MAGIC_TEXT_SIZE, bytes.begin());
}

void w_u16(Bytes& out, std::uint16_t value) { append_le(out, value, 2); }
void w_u32(Bytes& out, std::uint32_t value) { append_le(out, value, 4); }
void w_u64(Bytes& out, std::uint64_t value) { append_le(out, value, 8); }

}  // namespace qor::bundle
