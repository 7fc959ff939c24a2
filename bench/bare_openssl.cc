#include "bench/bare_openssl.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qor::bench {

void bare_hmac_sha256(const crypto::HmacKey& key, ByteView data, crypto::MutableDigestView out) {
  HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()), data.data(), data.size(), out.data(),
       nullptr);
}

bool bare_gcm_open(const crypto::Aes256Key& key, ByteView blob, ByteView aad, MutableByteView plaintext) {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER_CTX* const ctx = EVP_CIPHER_CTX_new();
  const ByteView ciphertext = blob.subspan(crypto::NONCE_SIZE, plaintext.size());
  int length = 0;
  return EVP_DecryptInit_ex2(ctx, cipher, key.bytes.data(), blob.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx, plaintext.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) ==
             1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(crypto::TAG_SIZE),
                             const_cast<std::uint8_t*>(blob.last<crypto::TAG_SIZE>().data())) == 1 &&
         EVP_DecryptFinal_ex(ctx, plaintext.data() + plaintext.size(), &length) == 1;
}

}  // namespace qor::bench
