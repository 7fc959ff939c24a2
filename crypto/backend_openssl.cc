// qor::crypto over OpenSSL 3's libcrypto (QOR_CRYPTO=openssl, the default):
// EVP for SHA-256, AES-256-GCM and HKDF, the one-shot HMAC, and the library's
// own DRBG seeded from the kernel.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <string_view>

#include "crypto/backend.h"
#include "crypto/hash.h"
#include "platform/log.h"

namespace qor::crypto {

namespace {

// The most one draw may ask for on either backend (mbedTLS's CTR_DRBG
// refuses more), so no caller comes to rely on larger draws.
constexpr std::size_t MAX_DRAW = 1024;

// EVP_CipherUpdate counts in int: longer input goes through in pieces.
constexpr std::size_t MAX_CIPHER_PIECE = std::size_t{1} << 30;
static_assert(MAX_CIPHER_PIECE <= INT_MAX);

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)>;

// Drops this thread's queued OpenSSL errors, so none is reported later as
// if it belonged to another call (libcurl reads the same queue).
std::string take_error_code() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code == 0 ? std::string() : ": " + platform::error_code(static_cast<long long>(code));
}

// Logs "`function` falló", with OpenSSL's error code when it queued one.
bool failed(std::string_view function) {
  platform::log_line(std::string(function) + " falló" + take_error_code());
  return false;
}

// No OpenSSL configuration file is ever read: a release links the library
// statically, and another system's openssl.cnf could load providers or
// engines built for another OpenSSL. Set before main, so before libcurl or
// any fetch below would load the file; later requests to load it are no-ops.
const bool g_configuration_skipped = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;

// The digest's name where OpenSSL takes it as a parameter, which must be
// writable.
char SHA256_NAME[] = "SHA2-256";

// The algorithms are fetched once for the process: an implicit fetch on
// every call looks them up in the provider's tables again. Never freed.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, SHA256_NAME, nullptr);
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

EVP_KDF* hkdf_kdf() {
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  return kdf;
}

const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Feeds `input` through the context, into `output` (null: as additional data).
bool cipher_update(EVP_CIPHER_CTX* ctx, ByteView input, std::uint8_t* output) {
  while (!input.empty()) {
    const std::size_t piece = std::min(input.size(), MAX_CIPHER_PIECE);
    int written = 0;
    if (EVP_CipherUpdate(ctx, output, &written, input.data(), static_cast<int>(piece)) != 1) return false;
    input = input.subspan(piece);
    if (output != nullptr) output += piece;
  }
  return true;
}

// A cipher context keyed for AES-256-GCM with `nonce` (GCM's default IV
// length is the 12 bytes of NONCE_SIZE), or null after a logged failure.
CipherCtx gcm_context(const Aes256Key& key, NonceView nonce, int encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (ctx == nullptr) {
    failed("EVP_CIPHER_CTX_new");
  } else if (EVP_CipherInit_ex2(ctx.get(), aes_256_gcm(), key.bytes.data(), nonce.data(), encrypt, nullptr) != 1) {
    failed("EVP_CipherInit_ex2");
    ctx.reset();
  }
  return ctx;
}

// OSSL_PARAM takes writable pointers even for input it only reads.
OSSL_PARAM octets(const char* name, ByteView bytes) {
  static std::uint8_t none = 0;  // an empty value still needs a pointer
  auto* data = bytes.empty() ? &none : const_cast<std::uint8_t*>(bytes.data());
  return OSSL_PARAM_construct_octet_string(name, data, bytes.size());
}

}  // namespace

void wipe(MutableByteView bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

bool sha256(ByteView input, MutableDigestView out) {
  if (EVP_Digest(input.data(), input.size(), out.data(), nullptr, sha256_md(), nullptr) == 1) return true;
  return failed("EVP_Digest");
}

struct Sha256Stream::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr) {
    failed("EVP_MD_CTX_new");
    impl_.reset();
  } else if (EVP_DigestInit_ex2(impl_->ctx.get(), sha256_md(), nullptr) != 1) {
    failed("EVP_DigestInit_ex2");
    impl_.reset();
  }
}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::update(ByteView input) {
  if (impl_ == nullptr) return false;
  if (EVP_DigestUpdate(impl_->ctx.get(), input.data(), input.size()) == 1) return true;
  failed("EVP_DigestUpdate");
  impl_.reset();
  return false;
}

bool Sha256Stream::finish(MutableDigestView out) {
  if (impl_ == nullptr) return false;
  Digest digest{};
  const bool ok = EVP_DigestFinal_ex(impl_->ctx.get(), digest.data(), nullptr) == 1 || failed("EVP_DigestFinal_ex");
  impl_.reset();
  if (ok) std::copy(digest.begin(), digest.end(), out.begin());
  return ok;
}

bool hmac_sha256(const HmacKey& key, ByteView input, MutableDigestView out) {
  if (HMAC(sha256_md(), key.bytes.data(), static_cast<int>(key.bytes.size()), input.data(), input.size(),
           out.data(), nullptr) != nullptr) {
    return true;
  }
  return failed("HMAC");
}

struct HmacStream::Impl {
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx{EVP_MAC_CTX_new(hmac_mac()), EVP_MAC_CTX_free};
};

HmacStream::HmacStream(const HmacKey& key) : impl_(std::make_unique<Impl>()) {
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, SHA256_NAME, 0),
                               OSSL_PARAM_construct_end()};
  if (impl_->ctx == nullptr) {
    failed("EVP_MAC_CTX_new");
    impl_.reset();
  } else if (EVP_MAC_init(impl_->ctx.get(), key.bytes.data(), key.bytes.size(), params) != 1) {
    failed("EVP_MAC_init");
    impl_.reset();
  }
}

HmacStream::~HmacStream() = default;

bool HmacStream::update(ByteView input) {
  if (impl_ == nullptr) return false;
  if (EVP_MAC_update(impl_->ctx.get(), input.data(), input.size()) == 1) return true;
  failed("EVP_MAC_update");
  impl_.reset();
  return false;
}

bool HmacStream::finish(MutableDigestView out) {
  if (impl_ == nullptr) return false;
  Digest mac{};
  std::size_t length = 0;
  const bool ok = (EVP_MAC_final(impl_->ctx.get(), mac.data(), &length, mac.size()) == 1 && length == mac.size()) ||
                  failed("EVP_MAC_final");
  impl_.reset();
  if (ok) std::copy(mac.begin(), mac.end(), out.begin());
  return ok;
}

bool hkdf_derive(ByteView salt, ByteView ikm, ByteView info, MutableByteView out) {
  if (hkdf_kdf() == nullptr) return failed("EVP_KDF_fetch HKDF");
  const KdfCtx ctx(EVP_KDF_CTX_new(hkdf_kdf()), EVP_KDF_CTX_free);
  if (ctx == nullptr) return failed("EVP_KDF_CTX_new");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, SHA256_NAME, 0),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_KEY, ikm),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1) return true;
  return failed("EVP_KDF_derive");
}

bool gcm_seal(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView plaintext,
              MutableByteView ciphertext, MutableTagView tag) {
  const CipherCtx ctx = gcm_context(key, nonce, 1);
  if (ctx == nullptr) return false;
  if (!cipher_update(ctx.get(), aad, nullptr) || !cipher_update(ctx.get(), plaintext, ciphertext.data())) {
    return failed("EVP_CipherUpdate");
  }
  std::uint8_t none[16];  // GCM's final step writes no bytes
  int written = 0;
  if (EVP_CipherFinal_ex(ctx.get(), none, &written) != 1) return failed("EVP_CipherFinal_ex");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return failed("EVP_CIPHER_CTX_ctrl GET_TAG");
  }
  return true;
}

bool gcm_open(const Aes256Key& key, NonceView nonce, ByteView aad, ByteView ciphertext, TagView tag,
              MutableByteView plaintext) {
  const CipherCtx ctx = gcm_context(key, nonce, 0);
  if (ctx == nullptr) return false;
  std::uint8_t none[16];  // GCM's final step writes no bytes
  int written = 0;
  const bool ok =
      cipher_update(ctx.get(), aad, nullptr) && cipher_update(ctx.get(), ciphertext, plaintext.data()) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          const_cast<std::uint8_t*>(tag.data())) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), none, &written) == 1;
  // A tag mismatch is an expected outcome for tampered data: no line for it.
  if (!ok) ERR_clear_error();
  return ok;
}

bool seed_generator() {
  // Reports whether the library's DRBG is seeded, seeding it first if needed.
  if (RAND_status() == 1) return true;
  return failed("RAND_status");
}

bool draw_from_generator(MutableByteView out) {
  if (out.size() > MAX_DRAW) {
    platform::log_line("RAND_bytes: " + std::to_string(out.size()) + " bytes pedidos, máximo " +
                       std::to_string(MAX_DRAW));
    return false;
  }
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return true;
  return failed("RAND_bytes");
}

}  // namespace qor::crypto
