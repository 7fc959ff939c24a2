#include "ipc/frame.h"

#include <algorithm>
#include <string>

#include "platform/log.h"

namespace qor::ipc {

ParseResult parse(ByteView bytes) {
  ParseResult result;
  if (bytes.size() < HEADER_SIZE) return result;
  if (!std::equal(std::begin(MAGIC), std::end(MAGIC), bytes.begin())) {
    result.status = ParseStatus::BadMagic;
    return result;
  }
  const std::uint64_t length = payload_length(bytes);
  if (length > MAX) {
    result.status = ParseStatus::TooLarge;
    return result;
  }
  if (bytes[FLAGS_OFFSET] > MAX_FLAGS) {
    result.status = ParseStatus::BadFlags;
    return result;
  }
  if (bytes.size() - HEADER_SIZE < length) return result;

  const auto payload = bytes.subspan(HEADER_SIZE, length);
  result.status = ParseStatus::Ok;
  result.consumed = HEADER_SIZE + length;
  result.frame.type = bytes[TYPE_OFFSET];
  result.frame.flags = bytes[FLAGS_OFFSET];
  result.frame.payload.assign(payload.begin(), payload.end());
  return result;
}

std::uint32_t payload_length(ByteView header) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    length |= static_cast<std::uint32_t>(header[LENGTH_OFFSET + i]) << (8 * i);
  }
  return length;
}

bool encode_frame(std::uint8_t type, std::uint8_t flags, ByteView payload, Bytes& out) {
  if (payload.size() > MAX) {
    platform::log_line("serialize: payload " + std::to_string(payload.size()) + "B excede MAX " +
                       std::to_string(MAX));
    return false;
  }
  out.resize(HEADER_SIZE + payload.size());
  std::copy(std::begin(MAGIC), std::end(MAGIC), out.begin());
  out[TYPE_OFFSET] = type;
  out[FLAGS_OFFSET] = flags;
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (std::size_t i = 0; i < 4; ++i) out[LENGTH_OFFSET + i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + HEADER_SIZE);
  return true;
}

}  // namespace qor::ipc
