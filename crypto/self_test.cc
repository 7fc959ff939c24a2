/*
 * Runs self-contained checks of the crypto layer: the random source, an AES-GCM round trip with
 * tamper detection, the HKDF and SHA-256 known answers, and HMAC compute and verify. Each check
 * returns false through fail(), which logs one line. self_test chains them with &&, so the first
 * failure stops the rest. The random check is the one that seeds the generator, through rng_init,
 * before it draws.
 */
#include "crypto/self_test.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "platform/log.h"

namespace qor::crypto {

namespace {

using platform::log_line;

// Logs `message` and yields false, so a failing check reads as one return.
bool fail(std::string_view message) {
  log_line(message);
  return false;
}

bool check_random_source() {
  if (!rng_init()) return fail("rng_init falló");
  std::array<std::uint8_t, 32> first{};
  std::array<std::uint8_t, 32> second{};
  if (!random_bytes(first)) return fail("self_test: random_bytes #1 falló");
  if (!random_bytes(second)) return fail("self_test: random_bytes #2 falló");
  // Two equal 32-byte draws, or an all-zero first draw, count as a broken generator; any other
  // output passes.
  if (first == second) {
    return fail("self_test: RNG retornó dos veces los mismos 32 bytes — DRBG roto");
  }
  if (std::all_of(first.begin(), first.end(), [](std::uint8_t b) { return b == 0; })) {
    return fail("self_test: RNG retornó 32 bytes todos cero");
  }
  return true;
}

bool check_aes_gcm() {
  // Any fixed key and nonce serve: this is a round trip and a tamper test.
  Aes256Key key;
  // Key bytes run 0x40, 0x41 … 0x5f over the 32 positions; nonce bytes run 0xa0 … 0xab over the
  // 12.
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  std::array<std::uint8_t, NONCE_SIZE> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  const ByteView aad = as_bytes("qor-test");
  // The text's 32 characters match the 32-byte ciphertext and decrypted buffers, since AES-GCM
  // output is as long as its input.
  const ByteView plaintext = as_bytes("Hello Corvalin!\nLorem ipsum dolo");

  std::array<std::uint8_t, 32> ciphertext{};
  std::array<std::uint8_t, TAG_SIZE> tag{};
  if (!aes_gcm_encrypt(key, nonce, aad, plaintext, ciphertext, tag)) {
    return fail("self_test: AES-GCM encrypt falló");
  }
  std::array<std::uint8_t, 32> decrypted{};
  if (!aes_gcm_decrypt(key, nonce, aad, ciphertext, tag, decrypted)) {
    return fail("self_test: AES-GCM decrypt falló");
  }
  // The four-iterator std::equal also fails on a length difference, so a plaintext of another
  // length fails here.
  if (!std::equal(decrypted.begin(), decrypted.end(), plaintext.begin(), plaintext.end())) {
    return fail("self_test: AES-GCM roundtrip mismatch");
  }
  std::array<std::uint8_t, 32> tampered = ciphertext;
  // Flipping one bit must make decryption fail; success would mean the tag is not checked against
  // the ciphertext.
  tampered[5] ^= 0x01;
  if (aes_gcm_decrypt(key, nonce, aad, tampered, tag, decrypted)) {
    return fail("self_test: AES-GCM tamper detection FALLÓ — decrypt aceptó ciphertext corrupto");
  }
  return true;
}

// RFC 5869, test case 1 (SHA-256).
bool check_hkdf() {
  // Inputs are 22 bytes of 0x0b, a 13-byte salt and 10-byte info, with 42 bytes of output. to_hex
  // must give lower-case digits for the comparison with EXPECTED to hold.
  std::array<std::uint8_t, 22> ikm{};
  ikm.fill(0x0b);
  const std::array<std::uint8_t, 13> salt{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                          0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  const std::array<std::uint8_t, 10> info{0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
  constexpr std::string_view EXPECTED =
      "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865";

  std::array<std::uint8_t, 42> okm{};
  if (!hkdf_sha256(salt, ikm, info, okm)) return fail("self_test: HKDF RFC5869 case 1 ejecución falló");
  if (to_hex(okm) != EXPECTED) return fail("self_test: HKDF RFC5869 case 1 output mismatch");
  return true;
}

bool check_hmac() {
  HmacKey key;  // RFC 4231 case 1 key (20 bytes of 0x0b), zero-padded to 32
  // Zero-padding the 20-byte key to 32 leaves the MAC unchanged, because HMAC zero-pads short keys
  // to its block size anyway.
  std::fill_n(key.bytes.begin(), 20, std::uint8_t{0x0b});
  const ByteView data = as_bytes("Hi There");
  Digest mac{};
  if (!hmac_sha256(key, data, mac)) return fail("self_test: HMAC compute falló");
  // Verify is checked both ways: it must accept the MAC just computed and reject one with a single
  // flipped bit.
  if (!hmac_verify(key, data, mac)) {
    return fail("self_test: HMAC verify falso negativo (debería matchear)");
  }
  Digest corrupted = mac;
  corrupted[0] ^= 0x01;
  if (hmac_verify(key, data, corrupted)) return fail("self_test: HMAC verify aceptó MAC corrupto");
  return true;
}

// FIPS 180-2 example digests.
bool check_sha256() {
  struct Vector {
    std::string_view input;
    std::string_view digest;
  };
  // The empty input checks that a zero-length view hashes to the known digest, not just non-empty
  // data.
  constexpr Vector VECTORS[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Vector& vector : VECTORS) {
    Digest digest{};
    if (!sha256(as_bytes(vector.input), digest)) return fail("self_test: SHA-256 compute fallo");
    const std::string hex = to_hex(digest);
    if (hex != vector.digest) {
      // The computed hex goes into the log line, so a mismatch can be read against the vector.
      return fail("self_test: SHA-256(\"" + std::string(vector.input) +
                  "\") no coincide con el vector conocido: " + hex);
    }
  }
  return true;
}

}  // namespace

bool self_test() {
  return check_random_source() && check_aes_gcm() && check_hkdf() && check_hmac() && check_sha256();
}

}  // namespace qor::crypto
