#include "crypto/aes_gcm.h"

#include <mbedtls/gcm.h>

#include <algorithm>
#include <string>

#include "platform/log.h"

namespace qor::crypto {

namespace {

// One library GCM context for one call; freed on every path.
class GcmCtx {
 public:
  GcmCtx() { mbedtls_gcm_init(&ctx_); }
  ~GcmCtx() { mbedtls_gcm_free(&ctx_); }
  GcmCtx(const GcmCtx&) = delete;
  GcmCtx& operator=(const GcmCtx&) = delete;
  mbedtls_gcm_context* get() { return &ctx_; }

 private:
  mbedtls_gcm_context ctx_;
};

bool setkey_256(GcmCtx& gcm, const Aes256Key& key) {
  const int rc = mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, key.bytes.data(), 256);
  if (rc != 0) {
    platform::log_line("mbedtls_gcm_setkey falló: " + platform::error_code(rc));
    return false;
  }
  return true;
}

}  // namespace

bool aes_gcm_encrypt(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView plaintext,
                     MutableByteView ciphertext, MutableTagView tag) {
  if (ciphertext.size() != plaintext.size()) {
    platform::log_line("aes_gcm_encrypt: ciphertext size (" + std::to_string(ciphertext.size()) +
                       ") != plaintext size (" + std::to_string(plaintext.size()) + ")");
    return false;
  }
  GcmCtx gcm;
  if (!setkey_256(gcm, key)) return false;
  const int rc = mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, plaintext.size(),
                                           nonce.data(), nonce.size(), aad.data(), aad.size(),
                                           plaintext.data(), ciphertext.data(), tag.size(), tag.data());
  if (rc != 0) {
    platform::log_line("mbedtls_gcm_crypt_and_tag (encrypt) falló: " + platform::error_code(rc));
    return false;
  }
  return true;
}

bool aes_gcm_decrypt(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView ciphertext,
                     TagView tag, MutableByteView plaintext) {
  if (plaintext.size() != ciphertext.size()) {
    platform::log_line("aes_gcm_decrypt: plaintext_out size (" + std::to_string(plaintext.size()) +
                       ") != ciphertext size (" + std::to_string(ciphertext.size()) + ")");
    return false;
  }
  GcmCtx gcm;
  if (!setkey_256(gcm, key)) {
    std::fill(plaintext.begin(), plaintext.end(), std::uint8_t{0});
    return false;
  }
  const int rc = mbedtls_gcm_auth_decrypt(gcm.get(), ciphertext.size(), nonce.data(), nonce.size(),
                                          aad.data(), aad.size(), tag.data(), tag.size(),
                                          ciphertext.data(), plaintext.data());
  if (rc != 0) {
    // A tag mismatch is an expected outcome for tampered data: no line here.
    std::fill(plaintext.begin(), plaintext.end(), std::uint8_t{0});
    return false;
  }
  return true;
}

}  // namespace qor::crypto
