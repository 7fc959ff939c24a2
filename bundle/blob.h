// Sealing and opening the container's encrypted blobs, and signing and
// verifying its MAC (layout in bundle/format.h). Stateless; any thread.
#pragma once

#include <string_view>

#include "bundle/derived_keys.h"
#include "crypto/keys.h"
#include "platform/bytes.h"

namespace qor::bundle {

// Appends nonce | AES-256-GCM(plaintext, aad) | tag to `out`. After a failure
// `out` has its previous length again.
bool seal_blob(const crypto::Aes256Key& key, crypto::NonceView nonce, ByteView aad,
               ByteView plaintext, Bytes& out);

// Seals one file of a mod as an entry blob bound to `path`, under a fresh
// nonce from the random source, into `blob` (replaced). REQUIRES: rng_init().
bool seal_entry(const DerivedKeys& keys, std::string_view path, ByteView content, Bytes& blob);

// Opens `blob` into `plaintext`. REQUIRES: blob.size() >= BLOB_OVERHEAD and
// plaintext.size() == blob.size() - BLOB_OVERHEAD. Logs nothing: a wrong key
// or tampered data is the caller's to report. After a failure `plaintext` is
// all zeros.
bool open_blob(const crypto::Aes256Key& key, ByteView blob, ByteView aad, MutableByteView plaintext);

// Computes the container MAC over `container` with its MAC field zeroed and
// stores it in that field. REQUIRES: container.size() >= HEADER_SIZE.
bool sign_container(const crypto::HmacKey& key, MutableByteView container);

// True only if the stored MAC matches (constant-time comparison). The MAC
// field is zeroed during the computation and always restored.
// REQUIRES: container.size() >= HEADER_SIZE.
bool verify_container(const crypto::HmacKey& key, MutableByteView container);

}  // namespace qor::bundle
