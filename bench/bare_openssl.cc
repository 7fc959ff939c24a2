/*
 * Provides the benchmarks' direct libcrypto references. There is a one-shot HMAC-SHA-256, and a
 * streaming EVP_MAC context keyed at construction and finished once. A GCM opener splits each blob
 * into nonce, ciphertext and tag, and decrypts with a cipher and context kept across calls.
 */
#include "bench/bare_openssl.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

namespace qor::bench {

void bare_hmac_sha256(const crypto::HmacKey& key, ByteView data, crypto::MutableDigestView out) {
  HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()), data.data(), data.size(), out.data(),
       nullptr);
}

BareHmacStream::BareHmacStream(const crypto::HmacKey& key) {
  // Fetched once per process and never freed, so each stream pays only for making and keying its
  // context.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  // Not const because OSSL_PARAM_construct_utf8_string takes char*; the size 0 makes OpenSSL
  // measure the string itself.
  static char digest[] = "SHA2-256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_init(ctx, key.bytes.data(), key.bytes.size(), params);
  ctx_ = ctx;
}

BareHmacStream::~BareHmacStream() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

void BareHmacStream::update(ByteView piece) {
  EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), piece.data(), piece.size());
}

void BareHmacStream::finish(crypto::MutableDigestView out) {
  std::size_t length = 0;
  // length receives the bytes written, 32 for SHA-256; out.size() caps what may be written.
  EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), out.data(), &length, out.size());
}

bool bare_gcm_open(const crypto::Aes256Key& key, ByteView blob, ByteView aad, MutableByteView plaintext) {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  // One context serves every call; EVP_DecryptInit_ex2 resets it with the new key and IV each
  // time.
  static EVP_CIPHER_CTX* const ctx = EVP_CIPHER_CTX_new();
  // The ciphertext begins right after the NONCE_SIZE-byte nonce and spans exactly the plaintext's
  // length; the tag is the blob's last TAG_SIZE bytes.
  const ByteView ciphertext = blob.subspan(crypto::NONCE_SIZE, plaintext.size());
  int length = 0;
  // Order matters: the first update, with no output buffer, feeds the additional data; the tag
  // must be set before the final call, which fails when it does not match. The IV is read from the
  // blob's first bytes.
  return EVP_DecryptInit_ex2(ctx, cipher, key.bytes.data(), blob.data(), nullptr) == 1 &&
         EVP_DecryptUpdate(ctx, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_DecryptUpdate(ctx, plaintext.data(), &length, ciphertext.data(), static_cast<int>(ciphertext.size())) ==
             1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(crypto::TAG_SIZE),
                             const_cast<std::uint8_t*>(blob.last<crypto::TAG_SIZE>().data())) == 1 &&
         EVP_DecryptFinal_ex(ctx, plaintext.data() + plaintext.size(), &length) == 1;
}

}  // namespace qor::bench
