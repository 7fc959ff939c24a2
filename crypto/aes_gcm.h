// AES-256-GCM with a 12-byte nonce and a 16-byte tag, over the library the
// build chose (QOR_CRYPTO). Stateless: each call keys its own context. Any
// thread may call these.
#pragma once

#include "crypto/keys.h"

namespace qor::crypto {

// Seals `plaintext` into `ciphertext` (same length) and `tag`. A length
// mismatch logs and writes nothing; a library error logs and leaves whatever
// was written.
bool aes_gcm_encrypt(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView plaintext,
                     MutableByteView ciphertext, MutableTagView tag);

// Opens `ciphertext` into `plaintext` (same length). A length mismatch logs and
// leaves `plaintext` untouched. An authentication or library failure logs
// nothing (a wrong key or tampered data is the caller's to report) and leaves
// `plaintext` all zeros.
bool aes_gcm_decrypt(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView ciphertext,
                     TagView tag, MutableByteView plaintext);

}  // namespace qor::crypto
