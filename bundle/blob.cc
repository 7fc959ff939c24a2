/*
 * Authenticated encryption of single blobs and the container-wide MAC. seal_blob and open_blob lay
 * a blob out as nonce, ciphertext and tag around the AES-GCM calls. seal_entry draws a random
 * nonce and binds the blob to its path as additional data. sign_container and verify_container
 * both compute the HMAC over the whole container with the MAC field set to zero, so signer and
 * verifier hash the same bytes.
 */
#include "bundle/blob.h"

#include <algorithm>
#include <array>

#include "bundle/format.h"
#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace qor::bundle {

namespace {

MutableByteView mac_field(MutableByteView container) {
  return container.subspan(HMAC_OFFSET, HMAC_SIZE);
}

}  // namespace

bool seal_blob(const crypto::Aes256Key& key, crypto::NonceView nonce, ByteView aad,
               ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  out.insert(out.end(), nonce.begin(), nonce.end());
  // The nonce is appended first and the buffer is then grown by plaintext plus BLOB_OVERHEAD.
  // Because the nonce is part of that overhead, this leaves room for exactly the ciphertext and
  // the tag; 500 plaintext bytes on an empty `out` give 528.
  out.resize(start + plaintext.size() + BLOB_OVERHEAD);
  // The ciphertext goes into the first plaintext.size() bytes after the nonce, and the tag into
  // the last TAG_SIZE bytes.
  const MutableByteView sealed = MutableByteView(out).subspan(start + crypto::NONCE_SIZE);
  const bool ok = crypto::aes_gcm_encrypt(key, nonce, aad, plaintext,
                                          sealed.first(plaintext.size()),
                                          sealed.last<crypto::TAG_SIZE>());
  if (!ok) out.resize(start);
  return ok;
}

bool seal_entry(const DerivedKeys& keys, std::string_view path, ByteView content, Bytes& blob) {
  std::array<std::uint8_t, crypto::NONCE_SIZE> nonce{};
  blob.clear();
  // The nonce is drawn before sealing; if the random source fails, seal_blob is not called and
  // `blob` stays empty.
  return crypto::random_bytes(nonce) && seal_blob(keys.aes_key, nonce, as_bytes(path), content, blob);
}

bool open_blob(const crypto::Aes256Key& key, ByteView blob, ByteView aad, MutableByteView plaintext) {
  // The ciphertext is taken as plaintext.size() bytes after the nonce and the tag as the last
  // TAG_SIZE bytes, so both depend on the size precondition.
  return crypto::aes_gcm_decrypt(key, blob.first<crypto::NONCE_SIZE>(), aad,
                                 blob.subspan(crypto::NONCE_SIZE, plaintext.size()),
                                 blob.last<crypto::TAG_SIZE>(), plaintext);
}

bool sign_container(const crypto::HmacKey& key, MutableByteView container) {
  // Zeroing first gives the same MAC for a container that already holds one. If the HMAC call
  // fails, the field is left zeroed.
  std::fill_n(mac_field(container).begin(), HMAC_SIZE, std::uint8_t{0});
  crypto::Digest mac{};
  if (!crypto::hmac_sha256(key, container, mac)) return false;
  std::copy(mac.begin(), mac.end(), mac_field(container).begin());
  return true;
}

bool verify_container(const crypto::HmacKey& key, MutableByteView container) {
  const MutableByteView field = mac_field(container);
  crypto::Digest stored{};
  // The stored MAC is copied out before zeroing, so it can be compared and then written back; the
  // container ends as it came in, whether or not it verified.
  std::copy(field.begin(), field.end(), stored.begin());
  std::fill(field.begin(), field.end(), std::uint8_t{0});
  const bool ok = crypto::hmac_verify(key, container, stored);
  std::copy(stored.begin(), stored.end(), field.begin());
  return ok;
}

}  // namespace qor::bundle
