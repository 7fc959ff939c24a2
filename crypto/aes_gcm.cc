/*
 * Checks buffer lengths before handing AES-256-GCM sealing and opening to the backend's gcm_seal
 * and gcm_open, so each backend can rely on equal input and output lengths; a failed open is
 * cleared here rather than in each backend.
 */
#include "crypto/aes_gcm.h"

#include <algorithm>
#include <string>

#include "crypto/backend.h"
#include "platform/log.h"

namespace qor::crypto {

bool aes_gcm_encrypt(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView plaintext,
                     MutableByteView ciphertext, MutableTagView tag) {
  // A mismatch returns before the backend is called, so neither the ciphertext nor the tag is
  // written.
  if (ciphertext.size() != plaintext.size()) {
    platform::log_line("aes_gcm_encrypt: ciphertext size (" + std::to_string(ciphertext.size()) +
                       ") != plaintext size (" + std::to_string(plaintext.size()) + ")");
    return false;
  }
  return gcm_seal(key, nonce, aad, plaintext, ciphertext, tag);
}

bool aes_gcm_decrypt(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView ciphertext,
                     TagView tag, MutableByteView plaintext) {
  if (plaintext.size() != ciphertext.size()) {
    platform::log_line("aes_gcm_decrypt: plaintext_out size (" + std::to_string(plaintext.size()) +
                       ") != ciphertext size (" + std::to_string(ciphertext.size()) + ")");
    return false;
  }
  if (!gcm_open(key, nonce, aad, ciphertext, tag, plaintext)) {
    // Zeroing here gives the all-zeros result that the header promises for every backend, whatever
    // each library leaves in the buffer when opening fails.
    std::fill(plaintext.begin(), plaintext.end(), std::uint8_t{0});
    return false;
  }
  return true;
}

}  // namespace qor::crypto
