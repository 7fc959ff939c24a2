#include "crypto/hash.h"

namespace qor::crypto {

bool hmac_verify(const HmacKey& key, ByteView input, DigestView expected) {
  Digest computed{};
  return hmac_sha256(key, input, computed) && digests_equal(computed, expected);
}

bool digests_equal(DigestView a, DigestView b) {
  // Accumulate every difference: no early exit, no branch on the data.
  std::uint8_t difference = 0;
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

}  // namespace qor::crypto
