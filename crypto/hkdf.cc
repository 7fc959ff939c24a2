/*
 * Wraps the backend's hkdf_derive with an output-length check, and zeroes `out` whenever the
 * length is refused or the derivation fails.
 */
#include "crypto/hkdf.h"

#include <algorithm>
#include <string>

#include "crypto/backend.h"
#include "platform/log.h"

namespace qor::crypto {

bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, MutableByteView out) {
  // Example: 42 bytes pass; 0 or 8161 bytes are logged and refused before the backend is called.
  if (out.empty() || out.size() > HKDF_SHA256_MAX_OUTPUT) {
    platform::log_line("hkdf_sha256: salida de " + std::to_string(out.size()) + " bytes (de 1 a " +
                       std::to_string(HKDF_SHA256_MAX_OUTPUT) + ")");
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return false;
  }
  if (!hkdf_derive(salt, ikm, info, out)) {
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return false;
  }
  return true;
}

}  // namespace qor::crypto
