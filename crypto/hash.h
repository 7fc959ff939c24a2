// SHA-256 and HMAC-SHA-256 over mbedTLS. Stateless; any thread may call them.
#pragma once

#include <string>

#include "crypto/keys.h"

namespace qor::crypto {

// Writes the SHA-256 digest of `input` to `out`.
bool sha256(ByteView input, MutableDigestView out);

// Writes HMAC-SHA-256 of `input` under all 32 bytes of `key` to `out`.
bool hmac_sha256(const HmacKey& key, ByteView input, MutableDigestView out);

// True only if the MAC can be computed and equals `expected`; the comparison
// takes the same time wherever the first difference lies.
bool hmac_verify(const HmacKey& key, ByteView input, DigestView expected);

// Lowercase hexadecimal text of `bytes`.
std::string to_hex(ByteView bytes);

}  // namespace qor::crypto
