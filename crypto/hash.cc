#include "crypto/hash.h"

#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include "platform/log.h"

namespace qor::crypto {

namespace {

const mbedtls_md_info_t* sha256_info() {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr) platform::log_line("mbedtls_md_info_from_type SHA256 falló");
  return info;
}

}  // namespace

void wipe(MutableByteView bytes) { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }

bool sha256(ByteView input, MutableDigestView out) {
  const mbedtls_md_info_t* info = sha256_info();
  if (info == nullptr) return false;
  const int rc = mbedtls_md(info, input.data(), input.size(), out.data());
  if (rc != 0) {
    platform::log_line("mbedtls_md falló: " + platform::error_code(rc));
    return false;
  }
  return true;
}

bool hmac_sha256(const HmacKey& key, ByteView input, MutableDigestView out) {
  const mbedtls_md_info_t* info = sha256_info();
  if (info == nullptr) return false;
  const int rc =
      mbedtls_md_hmac(info, key.bytes.data(), key.bytes.size(), input.data(), input.size(), out.data());
  if (rc != 0) {
    platform::log_line("mbedtls_md_hmac falló: " + platform::error_code(rc));
    return false;
  }
  return true;
}

bool hmac_verify(const HmacKey& key, ByteView input, DigestView expected) {
  Digest computed{};
  if (!hmac_sha256(key, input, computed)) return false;
  // Accumulate every difference: no early exit, no branch on the data.
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < DIGEST_SIZE; ++i) {
    difference = static_cast<std::uint8_t>(difference | (computed[i] ^ expected[i]));
  }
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
