/*
 * Byte-buffer helpers that throw std::runtime_error on bad input: checked offset moves,
 * fixed-width big-endian encoding and decoding, and appends and slices bounded by MAX_BUFFER and
 * the buffer size.
 */
#include "capture/buffer.h"

#include <stdexcept>
#include <string>

namespace qor::capture {

void require(bool condition, std::string_view message) {
  if (!condition) throw std::runtime_error(std::string(message));
}

std::uint64_t moved_by(std::uint64_t offset, std::int64_t delta) {
  // The unsigned add wraps on purpose; the check then catches overflow either way, e.g. offset 10
  // with delta −20 wraps to a value not below 10 and throws.
  const std::uint64_t moved = offset + static_cast<std::uint64_t>(delta);
  require(delta >= 0 ? moved >= offset : moved < offset, "Offset overflow");
  return moved;
}

Bytes integer(std::uint64_t value, std::size_t width) {
  require(width >= 1 && width <= 8, "Integer overflow");
  // Width 8 skips the shift test, since shifting a 64-bit value by 64 is undefined.
  require(width == 8 || value >> (8 * width) == 0, "Integer overflow");
  Bytes bytes(width);
  // Fills from the last byte back, so 0x1234 at width 2 gives {0x12, 0x34}.
  for (std::size_t i = width; i-- > 0; value >>= 8) bytes[i] = static_cast<std::uint8_t>(value);
  return bytes;
}

void append(Bytes& destination, ByteView source) {
  // The first test keeps the subtraction from underflowing.
  require(destination.size() <= MAX_BUFFER && source.size() <= MAX_BUFFER - destination.size(),
          "Metadata exceeds limit");
  destination.insert(destination.end(), source.begin(), source.end());
}

Bytes slice(ByteView buffer, std::uint64_t offset, std::uint64_t length) {
  // Checked as a remainder so that offset + length cannot overflow.
  require(offset <= buffer.size() && length <= buffer.size() - offset, "Invalid metadata range");
  const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(offset);
  return Bytes(first, first + static_cast<std::ptrdiff_t>(length));
}

std::uint64_t big_endian(ByteView bytes) {
  require(bytes.size() <= 8, "Invalid integer");
  std::uint64_t value = 0;
  // An empty view gives 0.
  for (const std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

}  // namespace qor::capture
