// The benchmarks' cryptographic references: OpenSSL's libcrypto called
// directly, with nothing of qor::crypto in between, whichever library the
// program itself was built on. One thread at a time.
#pragma once

#include "crypto/keys.h"
#include "platform/bytes.h"

namespace qor::bench {

// One HMAC-SHA-256 pass over `data` (the one-shot HMAC).
void bare_hmac_sha256(const crypto::HmacKey& key, ByteView data, crypto::MutableDigestView out);

// One HMAC-SHA-256 pass over data given in pieces (EVP_MAC).
class BareHmacStream {
 public:
  explicit BareHmacStream(const crypto::HmacKey& key);
  ~BareHmacStream();
  BareHmacStream(const BareHmacStream&) = delete;
  BareHmacStream& operator=(const BareHmacStream&) = delete;
  void update(ByteView piece);
  void finish(crypto::MutableDigestView out);

 private:
  void* ctx_;  // EVP_MAC_CTX
};

// Opens one blob (nonce | ciphertext | tag) into `plaintext`, which holds
// exactly the ciphertext's length: the cipher fetched and a context made
// once, then per blob only what a decryption needs (key and IV, additional
// data, data, tag). False when it does not authenticate.
bool bare_gcm_open(const crypto::Aes256Key& key, ByteView blob, ByteView aad, MutableByteView plaintext);

}  // namespace qor::bench
