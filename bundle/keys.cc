/*
 * Derives the AES key and the HMAC key from the session key with HKDF-SHA256 from mbed TLS. Each
 * key has its own info label and no salt is used, so the same session key always yields the same
 * pair.
 */
#include "bundle/keys.h"

#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>

#include "platform/bytes.h"
#include "platform/log.h"

namespace qor::bundle {

namespace {

bool hkdf(const mbedtls_md_info_t* sha256, crypto::KeyView ikm, std::string_view info,
          MutableByteView out) {
  const ByteView label = as_bytes(info);
  // With no salt, HKDF uses a zero-filled salt of the hash length. The number of bytes derived is
  // the size of `out`, so the key field's size decides the key length.
  const int rc = mbedtls_hkdf(sha256, nullptr, 0, ikm.data(), ikm.size(), label.data(),
                              label.size(), out.data(), out.size());
  if (rc != 0) {
    platform::log_line("mbedtls_hkdf falló: " + platform::error_code(rc));
    return false;
  }
  return true;
}

}  // namespace

bool derive_keys(crypto::KeyView session_key, DerivedKeys& keys) {
  const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (sha256 == nullptr) {
    platform::log_line("mbedtls_md_info_from_type SHA256 falló (build sin SHA256?)");
  }
  // A missing SHA-256 logs twice, first its own line and then this one.
  if (sha256 == nullptr || !hkdf(sha256, session_key, INFO_AES, keys.aes_key.bytes)) {
    platform::log_line("derive_keys: HKDF aes falló");
    return false;
  }
  // A failure here leaves `keys.aes_key` already filled.
  if (!hkdf(sha256, session_key, INFO_HMAC, keys.hmac_key.bytes)) {
    platform::log_line("derive_keys: HKDF hmac falló");
    return false;
  }
  return true;
}

}  // namespace qor::bundle
