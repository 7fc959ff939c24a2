// The library calls behind the public functions that share their checks
// between backends: each backend file (backend_openssl.cc, backend_mbedtls.cc,
// chosen with the CMake cache variable QOR_CRYPTO) defines these together
// with the public functions that are nothing but library calls (sha256,
// Sha256Stream, hmac_sha256, HmacStream, wipe). Only crypto/ includes this.
#pragma once

#include "crypto/keys.h"

namespace qor::crypto {

// AES-256-GCM in one shot. REQUIRES: equal lengths of input and output,
// checked by the caller. A library error is logged; an authentication failure
// of gcm_open is not (the caller decides what to say and zero-fills).
bool gcm_seal(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView plaintext,
              MutableByteView ciphertext, MutableTagView tag);
bool gcm_open(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView ciphertext, TagView tag,
              MutableByteView plaintext);

// HKDF-SHA-256 into all of `out`; logs a library failure. REQUIRES: 1 to
// HKDF_SHA256_MAX_OUTPUT bytes of output, checked by the caller.
bool hkdf_derive(ByteView salt, ByteView ikm, ByteView info, MutableByteView out);

// Seeds the process-wide generator; logs a failure. REQUIRES: g_rng_mutex
// held, not yet seeded.
bool seed_generator();

// One draw from the seeded generator; logs a failure. REQUIRES: g_rng_mutex
// held, seed_generator() succeeded.
bool draw_from_generator(MutableByteView out);

}  // namespace qor::crypto
