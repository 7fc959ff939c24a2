// HKDF-SHA-256 key derivation (extract, then expand), over the library the
// build chose (QOR_CRYPTO). Stateless; any thread may call it.
#pragma once

#include "platform/bytes.h"

namespace qor::crypto {

// The longest output HKDF-SHA-256 can give: 255 blocks of 32 bytes.
constexpr std::size_t HKDF_SHA256_MAX_OUTPUT = 255 * 32;

// Fills all of `out` with HKDF-SHA-256 of the input keying material `ikm`
// under `salt` (empty means 32 zero bytes) and `info`. Any input may be
// empty; `out` must hold 1 to HKDF_SHA256_MAX_OUTPUT bytes, or the call
// fails. After a failure `out` holds zeros.
bool hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, MutableByteView out);

}  // namespace qor::crypto
