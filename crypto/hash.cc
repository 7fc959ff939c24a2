/*
 * Implements the backend-independent parts of hash.h: MAC verification on top of hmac_sha256, a
 * digest comparison whose time doesn't depend on where bytes differ, and hex encoding and
 * decoding.
 */
#include "crypto/hash.h"

#include <algorithm>

namespace qor::crypto {

namespace {

// -1 marks a non-digit; from_hex uses it both to validate and to decode.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool hmac_verify(const HmacKey& key, ByteView input, DigestView expected) {
  Digest computed{};
  return hmac_sha256(key, input, computed) && digests_equal(computed, expected);
}

bool digests_equal(DigestView a, DigestView b) {
  // Accumulate every difference: no early exit, no branch on the data.
  std::uint8_t difference = 0;
  // OR of the XORs: 0x12 against 0x13 leaves 0x01, so any differing byte makes the result nonzero.
  for (std::size_t i = 0; i < DIGEST_SIZE; ++i) difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
  return difference == 0;
}

std::string to_hex(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    hex.push_back(DIGITS[byte >> 4]);
    hex.push_back(DIGITS[byte & 0x0f]);
  }
  return hex;
}

bool from_hex(std::string_view hex, MutableByteView out) {
  // The whole text is checked before any write, so a refused input leaves `out` untouched.
  if (hex.size() != 2 * out.size() ||
      !std::all_of(hex.begin(), hex.end(), [](char c) { return hex_digit(c) >= 0; })) {
    return false;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first digit is the high nibble: "ab" gives 0xa0 | 0x0b = 0xab.
    out[i] = static_cast<std::uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
  }
  return true;
}

}  // namespace qor::crypto
