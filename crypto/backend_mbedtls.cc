// qor::crypto over mbedTLS 2.28 or 3.6 (QOR_CRYPTO=mbedtls): its CTR_DRBG
// seeded from its entropy collector, its GCM, its generic digest layer and its
// HKDF. Only calls whose form both versions share: the digests go through the
// generic layer, whose streaming calls did not change in 3.0.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "crypto/backend.h"
#include "crypto/hash.h"
#include "platform/log.h"

namespace qor::crypto {

namespace {

using platform::error_code;
using platform::log_line;

// Names the component and the generator with a version suffix.
constexpr std::string_view PERSONALIZATION = "rozididi-sidecar/drbg-v1";
// seed_generator() hands exactly this many bytes to the seeding call as its personalization input;
// the assertion keeps the constant's length fixed.
static_assert(PERSONALIZATION.size() == 24);

// Guarded by the caller's generator mutex (crypto/random.cc).
mbedtls_entropy_context g_entropy;
// Both contexts are set up only by seed_generator() and read only by draw_from_generator(); a
// failed seed frees them again.
mbedtls_ctr_drbg_context g_drbg;

// Logs "`what` falló: -0x<code>" unless `rc` is 0; true when it is.
bool check(int rc, std::string_view what) {
  // mbedtls returns 0 for success and a negative code otherwise; the code is logged through
  // error_code, and callers chain these checks with && so the first failure stops the sequence.
  if (rc == 0) return true;
  log_line(std::string(what) + " falló: " + error_code(rc));
  return false;
}

// One library GCM context for one call; freed on every path.
class GcmCtx {
 public:
  GcmCtx() { mbedtls_gcm_init(&ctx_); }
  // Freeing in the destructor clears the context also when setkey fails and the crypt call is
  // skipped.
  ~GcmCtx() { mbedtls_gcm_free(&ctx_); }
  GcmCtx(const GcmCtx&) = delete;
  GcmCtx& operator=(const GcmCtx&) = delete;
  mbedtls_gcm_context* get() { return &ctx_; }

 private:
  mbedtls_gcm_context ctx_;
};

// The key length argument is in bits: 256 for the 32-byte AES key.
bool setkey_256(GcmCtx& gcm, const Aes256Key& key) {
  return check(mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, key.bytes.data(), 256),
               "mbedtls_gcm_setkey");
}

// Takes the log line so hkdf_derive can log a more specific one; returns nullptr when the build
// lacks SHA-256, which every caller checks before use.
const mbedtls_md_info_t* sha256_info(std::string_view missing_line) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr) log_line(missing_line);
  return info;
}

const mbedtls_md_info_t* sha256_info() { return sha256_info("mbedtls_md_info_from_type SHA256 falló"); }

}  // namespace

// mbedtls_platform_zeroize is used instead of a plain fill so the clearing is not removed as a
// dead store.
void wipe(MutableByteView bytes) { mbedtls_platform_zeroize(bytes.data(), bytes.size()); }

bool sha256(ByteView input, MutableDigestView out) {
  const mbedtls_md_info_t* info = sha256_info();
  return info != nullptr && check(mbedtls_md(info, input.data(), input.size(), out.data()), "mbedtls_md");
}

struct Sha256Stream::Impl {
  Impl() { mbedtls_md_init(&ctx); }
  ~Impl() { mbedtls_md_free(&ctx); }
  mbedtls_md_context_t ctx;
};

// On any setup failure impl_ is left null, which makes every later update and finish return false
// without touching the library.
Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  const mbedtls_md_info_t* info = sha256_info();
  // The 0 asks for a plain digest context without HMAC state; HmacStream passes 1.
  if (info == nullptr || !check(mbedtls_md_setup(&impl_->ctx, info, 0), "mbedtls_md_setup") ||
      !check(mbedtls_md_starts(&impl_->ctx), "mbedtls_md_starts")) {
    impl_.reset();
  }
}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::update(ByteView input) {
  if (impl_ == nullptr) return false;
  if (check(mbedtls_md_update(&impl_->ctx, input.data(), input.size()), "mbedtls_md_update")) return true;
  // Dropping the context after a failed update keeps the stream failed, so finish cannot report a
  // digest over partial input.
  impl_.reset();
  return false;
}

bool Sha256Stream::finish(MutableDigestView out) {
  if (impl_ == nullptr) return false;
  // The digest goes to a local first so `out` is written only on success; resetting impl_ makes
  // the stream single-use, and a second finish returns false.
  Digest digest{};
  const bool ok = check(mbedtls_md_finish(&impl_->ctx, digest.data()), "mbedtls_md_finish");
  impl_.reset();
  if (ok) std::copy(digest.begin(), digest.end(), out.begin());
  return ok;
}

bool hmac_sha256(const HmacKey& key, ByteView input, MutableDigestView out) {
  const mbedtls_md_info_t* info = sha256_info();
  return info != nullptr && check(mbedtls_md_hmac(info, key.bytes.data(), key.bytes.size(), input.data(),
                                                  input.size(), out.data()),
                                  "mbedtls_md_hmac");
}

struct HmacStream::Impl {
  Impl() { mbedtls_md_init(&ctx); }
  ~Impl() { mbedtls_md_free(&ctx); }
  mbedtls_md_context_t ctx;
};

HmacStream::HmacStream(const HmacKey& key) : impl_(std::make_unique<Impl>()) {
  const mbedtls_md_info_t* info = sha256_info();
  // The 1 allocates the HMAC state that the hmac_starts call needs.
  if (info == nullptr || !check(mbedtls_md_setup(&impl_->ctx, info, 1), "mbedtls_md_setup") ||
      !check(mbedtls_md_hmac_starts(&impl_->ctx, key.bytes.data(), key.bytes.size()), "mbedtls_md_hmac_starts")) {
    impl_.reset();
  }
}

HmacStream::~HmacStream() = default;

bool HmacStream::update(ByteView input) {
  if (impl_ == nullptr) return false;
  if (check(mbedtls_md_hmac_update(&impl_->ctx, input.data(), input.size()), "mbedtls_md_hmac_update")) return true;
  impl_.reset();
  return false;
}

bool HmacStream::finish(MutableDigestView out) {
  if (impl_ == nullptr) return false;
  Digest mac{};
  const bool ok = check(mbedtls_md_hmac_finish(&impl_->ctx, mac.data()), "mbedtls_md_hmac_finish");
  impl_.reset();
  if (ok) std::copy(mac.begin(), mac.end(), out.begin());
  return ok;
}

bool hkdf_derive(ByteView salt, ByteView ikm, ByteView info, MutableByteView out) {
  // This lookup logs a hint that the build may lack SHA-256 instead of the generic line.
  const mbedtls_md_info_t* md = sha256_info("mbedtls_md_info_from_type SHA256 falló (build sin SHA256?)");
  // The library derives exactly out.size() bytes; the caller has already kept that between 1 and
  // HKDF_SHA256_MAX_OUTPUT.
  return md != nullptr && check(mbedtls_hkdf(md, salt.data(), salt.size(), ikm.data(), ikm.size(), info.data(),
                                             info.size(), out.data(), out.size()),
                                "mbedtls_hkdf");
}

bool gcm_seal(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView plaintext,
              MutableByteView ciphertext, MutableTagView tag) {
  GcmCtx gcm;
  // The crypt call runs only if the key was accepted; the tag length comes from the tag view, so
  // the whole tag is produced.
  return setkey_256(gcm, key) &&
         check(mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, plaintext.size(), nonce.data(),
                                         nonce.size(), aad.data(), aad.size(), plaintext.data(),
                                         ciphertext.data(), tag.size(), tag.data()),
               "mbedtls_gcm_crypt_and_tag (encrypt)");
}

bool gcm_open(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView ciphertext, TagView tag,
              MutableByteView plaintext) {
  // Only a zero return counts as opened; a tag mismatch and any library error both come back
  // false, and neither is logged here, unlike a rejected key.
  GcmCtx gcm;
  // A tag mismatch is an expected outcome for tampered data: no line for it.
  return setkey_256(gcm, key) &&
         mbedtls_gcm_auth_decrypt(gcm.get(), ciphertext.size(), nonce.data(), nonce.size(), aad.data(),
                                  aad.size(), tag.data(), tag.size(), ciphertext.data(), plaintext.data()) == 0;
}

// Both contexts are initialized before seeding from the entropy collector; on failure both are
// freed so the globals hold no live library state.
bool seed_generator() {
  mbedtls_entropy_init(&g_entropy);
  mbedtls_ctr_drbg_init(&g_drbg);
  const int rc = mbedtls_ctr_drbg_seed(
      &g_drbg, mbedtls_entropy_func, &g_entropy,
      reinterpret_cast<const unsigned char*>(PERSONALIZATION.data()), PERSONALIZATION.size());
  if (check(rc, "mbedtls_ctr_drbg_seed")) return true;
  mbedtls_ctr_drbg_free(&g_drbg);
  mbedtls_entropy_free(&g_entropy);
  return false;
}

// Valid only after a successful seed and under the caller's generator mutex, since the generator
// state is shared process-wide.
bool draw_from_generator(MutableByteView out) {
  return check(mbedtls_ctr_drbg_random(&g_drbg, out.data(), out.size()), "mbedtls_ctr_drbg_random");
}

}  // namespace qor::crypto
