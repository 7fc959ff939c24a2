/*
 * Reads and writes frames: a magic prefix, a type byte, a flags byte and a 4-byte little-endian
 * payload length, then the payload. parse checks the header fields in order and copies the payload
 * only once all of it is present. encode_header and encode_frame refuse lengths above MAX.
 */
#include "ipc/frame.h"

#include <algorithm>
#include <string>

#include "platform/log.h"

namespace qor::ipc {

ParseResult parse(ByteView bytes) {
  ParseResult result;
  // A short header returns the default result with consumed 0, so the caller can wait for more
  // bytes.
  if (bytes.size() < HEADER_SIZE) return result;
  if (!std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin())) {
    result.status = ParseStatus::bad_magic;
    return result;
  }
  const std::uint64_t length = payload_length(bytes);
  // Length and flags are judged from the header alone, so a bad header is refused before its
  // payload arrives.
  if (length > MAX) {
    result.status = ParseStatus::too_large;
    return result;
  }
  if (bytes[FLAGS_OFFSET] > MAX_FLAGS) {
    result.status = ParseStatus::bad_flags;
    return result;
  }
  // Example: a 10-byte header announcing 2 bytes needs 12. With 11, the default result comes back
  // as for a short header.
  if (bytes.size() - HEADER_SIZE < length) return result;

  const auto payload = bytes.subspan(HEADER_SIZE, length);
  result.status = ParseStatus::ok;
  result.consumed = HEADER_SIZE + length;
  result.frame.type = bytes[TYPE_OFFSET];
  result.frame.flags = bytes[FLAGS_OFFSET];
  result.frame.payload.assign(payload.begin(), payload.end());
  return result;
}

std::uint32_t payload_length(ByteView header) {
  std::uint32_t length = 0;
  // Byte i supplies bits 8i to 8i+7: length bytes 2,0,0,0 give 2.
  for (std::size_t i = 0; i < 4; ++i) {
    length |= static_cast<std::uint32_t>(header[LENGTH_OFFSET + i]) << (8 * i);
  }
  return length;
}

bool encode_header(std::uint8_t type, std::uint8_t flags, std::uint64_t length,
                   std::array<std::uint8_t, HEADER_SIZE>& header) {
  if (length > MAX) {
    platform::log_line("serialize: payload " + std::to_string(length) + "B excede MAX " + std::to_string(MAX));
    return false;
  }
  std::copy(std::begin(MAGIC), std::end(MAGIC), header.begin());
  header[TYPE_OFFSET] = type;
  header[FLAGS_OFFSET] = flags;
  for (std::size_t i = 0; i < 4; ++i) header[LENGTH_OFFSET + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return true;
}

bool encode_frame(std::uint8_t type, std::uint8_t flags, ByteView payload, Bytes& out) {
  std::array<std::uint8_t, HEADER_SIZE> header{};
  if (!encode_header(type, flags, payload.size(), header)) return false;
  out.assign(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

}  // namespace qor::ipc
