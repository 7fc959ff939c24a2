/*
 * Derives the AES key and then the HMAC key from the session key with two HKDF-SHA-256 calls that
 * differ only in their info label; a failure of the first skips the second, and each failure logs
 * which derivation failed.
 */
#include "bundle/derived_keys.h"

#include "crypto/hkdf.h"
#include "platform/bytes.h"
#include "platform/log.h"

namespace qor::bundle {

bool derive_keys(crypto::KeyView session_key, DerivedKeys& keys) {
  if (!crypto::hkdf_sha256({}, session_key, as_bytes(INFO_AES), keys.aes_key.bytes)) {
    platform::log_line("derive_keys: HKDF aes falló");
    return false;
  }
  if (!crypto::hkdf_sha256({}, session_key, as_bytes(INFO_HMAC), keys.hmac_key.bytes)) {
    platform::log_line("derive_keys: HKDF hmac falló");
    return false;
  }
  return true;
}

}  // namespace qor::bundle
