/*
 * Checks the crypto layer with gtest: SHA-256, HMAC-SHA-256 and HKDF-SHA-256 against published
 * vectors, AES-256-GCM both ways against the GCM specification's AES-256 cases, plus hex coding,
 * the random source and the self test. Streaming digests are fed each vector in many piece sizes
 * and must match the one-shot results. Failure paths run under captured stderr: some must log one
 * exact line, others nothing, and each then checks what its output buffer holds. Vectors are
 * written as hex and decoded with from_hex, so the hex test underpins every other case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "crypto/hkdf.h"
#include "crypto/random.h"
#include "crypto/self_test.h"
#include "tests/support/captured_stderr.h"

namespace qor::crypto {
namespace {

// The library this build chose (QOR_CRYPTO); only a few failure lines differ.
constexpr bool OPENSSL = std::string_view(QOR_CRYPTO_BACKEND) == "openssl";

// Half the text's length makes from_hex's length rule hold for even input; for "abc" the buffer is
// 1 byte, 3 != 2, so the decode fails and the test records it.
Bytes bytes_of_hex(std::string_view hex) {
  Bytes bytes(hex.size() / 2);
  EXPECT_TRUE(from_hex(hex, bytes)) << hex;
  return bytes;
}

// `count` bytes counting up from `first`, as the RFC test cases write them.
Bytes counting(std::uint8_t first, std::size_t count) {
  Bytes bytes(count);
  // The cast wraps past 0xff, so the 3,000,001-byte input built below repeats every 256 bytes.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Copies the characters with no terminator: "Jefe" gives four bytes.
Bytes text(std::string_view chars) {
  const ByteView bytes = as_bytes(chars);
  return Bytes(bytes.begin(), bytes.end());
}

// Copies `bytes` to the front of the key and leaves the rest as Key's default construction left
// it; the callers pass at most the key's 32 bytes.
template <typename Key>
Key key_from(ByteView bytes) {
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

struct Sha256Case {
  std::string input;
  std::string digest;
};

// FIPS 180-2 examples; the last one a million 'a's.
const Sha256Case SHA256_CASES[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// The failure label keeps only the first 60 characters, so the million 'a's stay readable.
TEST(Sha256, MatchesFips180Vectors) {
  for (const Sha256Case& c : SHA256_CASES) {
    Digest digest{};
    ASSERT_TRUE(sha256(as_bytes(c.input), digest));
    EXPECT_EQ(to_hex(digest), c.digest) << c.input.substr(0, 60);
  }
}

// Every piece size from 1 byte to the whole input, or 999 bytes for the
// million 'a's.
std::vector<std::size_t> piece_sizes(std::size_t length) {
  // For 3 bytes this gives {1, 2, 3}; an empty input gives {1}, so it still runs once with no
  // update() call. 999 does not divide a million (999 × 1001 = 999,999), so the last piece is a
  // single byte.
  if (length > 1000) return {999};
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= std::max<std::size_t>(length, 1); ++size) sizes.push_back(size);
  return sizes;
}

TEST(Sha256Stream, MatchesFips180VectorsWhateverThePieces) {
  for (const Sha256Case& c : SHA256_CASES) {
    const ByteView input = as_bytes(c.input);
    for (const std::size_t piece : piece_sizes(input.size())) {
      Sha256Stream stream;
      for (std::size_t at = 0; at < input.size(); at += piece) {
        // The last piece is clamped to what remains, so uneven sizes never read past the input.
        ASSERT_TRUE(stream.update(input.subspan(at, std::min(piece, input.size() - at))));
      }
      Digest digest{};
      ASSERT_TRUE(stream.finish(digest));
      EXPECT_EQ(to_hex(digest), c.digest) << c.input.substr(0, 60) << " in pieces of " << piece;
    }
  }
}

// After finish() a stream takes nothing more and writes nothing, silently.
template <typename Stream>
void expect_spent_after_finish(Stream& stream) {
  ASSERT_TRUE(stream.update(as_bytes("abc")));
  Digest digest{};
  ASSERT_TRUE(stream.finish(digest));
  // The 0x5a fill is a marker: if the spent finish() wrote anything, `again` would differ from
  // `before`.
  Digest again;
  again.fill(0x5a);
  const Digest before = again;
  test::CapturedStderr err;
  EXPECT_FALSE(stream.update(as_bytes("more")));
  EXPECT_FALSE(stream.finish(again));
  test::expect_log(err, {});
  EXPECT_EQ(again, before);
}

TEST(Sha256Stream, IsSpentAfterFinish) {
  Sha256Stream stream;
  expect_spent_after_finish(stream);
}

TEST(Hex, DecodesEitherCaseAndRefusesAnythingElse) {
  struct Case {
    std::string hex;
    bool ok;
    std::array<std::uint8_t, 3> bytes;
  };
  const Case cases[] = {
      {"00ff7a", true, {0x00, 0xff, 0x7a}},
      {"ABcdEf", true, {0xab, 0xcd, 0xef}},
      {"00ff7", false, {}},      // odd length
      {"00ff7a00", false, {}},   // longer than the output
      {"", false, {}},
      {"00fg7a", false, {}},     // not a digit
      {"0x0f7a", false, {}},
      {"00 f7a", false, {}},
  };
  for (const Case& c : cases) {
    // Starting from 9s shows that a refused decode leaves every byte as it was.
    std::array<std::uint8_t, 3> out{9, 9, 9};
    EXPECT_EQ(from_hex(c.hex, out), c.ok) << c.hex;
    const std::array<std::uint8_t, 3> untouched{9, 9, 9};
    EXPECT_EQ(out, c.ok ? c.bytes : untouched) << c.hex;
  }
  const std::array<std::uint8_t, 4> round_trip{1, 0x23, 0xab, 0xff};
  std::array<std::uint8_t, 4> back{};
  // Encodes to lowercase text and decodes it back, so both directions agree.
  ASSERT_TRUE(from_hex(to_hex(round_trip), back));
  EXPECT_EQ(back, round_trip);
}

// RFC 4231 keys are shorter than 32 bytes; HMAC pads short keys with zeros, so
// the zero-padded 32-byte key gives the published MAC.
struct HmacCase {
  Bytes key;
  Bytes data;
  std::string mac;
};

// All four keys are shorter than 32 bytes (20, 4, 20 and 25), so each case relies on the zero
// padding key_from leaves.
std::vector<HmacCase> hmac_cases() {
  return {
      {Bytes(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting(0x01, 25), Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
  };
}

TEST(HmacSha256, MatchesRfc4231Vectors) {
  for (const HmacCase& c : hmac_cases()) {
    const auto key = key_from<HmacKey>(c.key);
    Digest mac{};
    ASSERT_TRUE(hmac_sha256(key, c.data, mac));
    EXPECT_EQ(to_hex(mac), c.mac);
    // The MAC just computed must also pass hmac_verify.
    EXPECT_TRUE(hmac_verify(key, c.data, mac));
  }
}

TEST(HmacStream, MatchesRfc4231VectorsWhateverThePieces) {
  for (const HmacCase& c : hmac_cases()) {
    const auto key = key_from<HmacKey>(c.key);
    for (const std::size_t piece : piece_sizes(c.data.size())) {
      HmacStream stream(key);
      for (std::size_t at = 0; at < c.data.size(); at += piece) {
        ASSERT_TRUE(stream.update(ByteView(c.data).subspan(at, std::min(piece, c.data.size() - at))));
      }
      Digest mac{};
      ASSERT_TRUE(stream.finish(mac));
      EXPECT_EQ(to_hex(mac), c.mac) << "pieces of " << piece;
    }
  }
}

// A long input in uneven pieces, and no input at all, against the one-shot
// MAC.
TEST(HmacStream, AgreesWithTheOneShotMac) {
  // The key fills all 32 bytes, with no padding involved.
  const auto key = key_from<HmacKey>(counting(0x40, 32));
  for (const Bytes& input : {counting(0, 3'000'001), Bytes()}) {
    Digest expected{};
    ASSERT_TRUE(hmac_sha256(key, input, expected));
    HmacStream stream(key);
    // Pieces grow 1, 4, 13, 40, …, 797,161: those 13 pieces cover 1,195,735 bytes, and the 14th is
    // clamped to the remaining 1,804,266. The empty input never enters the loop, so finish() runs
    // with no update().
    for (std::size_t at = 0, piece = 1; at < input.size(); at += piece, piece = piece * 3 + 1) {
      ASSERT_TRUE(stream.update(ByteView(input).subspan(at, std::min(piece, input.size() - at))));
    }
    Digest mac{};
    ASSERT_TRUE(stream.finish(mac));
    EXPECT_EQ(mac, expected) << input.size();
  }
}

TEST(HmacStream, IsSpentAfterFinish) {
  HmacStream stream(key_from<HmacKey>(Bytes(32, 0x11)));
  expect_spent_after_finish(stream);
}

TEST(HmacVerify, RejectsAnySingleDifferingByte) {
  const auto key = key_from<HmacKey>(Bytes(32, 0x11));
  Digest mac{};
  ASSERT_TRUE(hmac_sha256(key, as_bytes("payload"), mac));
  // First, a middle and last byte of the 32-byte MAC, each with only its top bit flipped.
  for (const std::size_t position : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    Digest wrong = mac;
    wrong[position] ^= 0x80;
    EXPECT_FALSE(hmac_verify(key, as_bytes("payload"), wrong)) << position;
  }
}

// RFC 5869 test cases 1 to 3 (SHA-256), then an empty input keying material
// (answer from Python's cryptography package).
TEST(HkdfSha256, MatchesRfc5869Vectors) {
  struct Case {
    Bytes salt;
    Bytes ikm;
    Bytes info;
    std::string okm;
  };
  const Case cases[] = {
      {counting(0x00, 13), Bytes(22, 0x0b), counting(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {counting(0x60, 80), counting(0x00, 80), counting(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {{}, Bytes(22, 0x0b), {}, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {text("salt"), {}, text("info"),
       "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c0"},
  };
  for (const Case& c : cases) {
    // The output length comes from the expected hex: the first case's 84 digits ask for 42 bytes.
    Bytes okm(c.okm.size() / 2);
    ASSERT_TRUE(hkdf_sha256(c.salt, c.ikm, c.info, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
  }
}

TEST(HkdfSha256, GivesUpTo255Blocks) {
  // The last 32 bytes are exactly the 255th block, so this checks that the final block is derived
  // too.
  Bytes okm(HKDF_SHA256_MAX_OUTPUT);
  ASSERT_TRUE(hkdf_sha256({}, Bytes(32, 'k'), {}, okm));
  EXPECT_EQ(to_hex(ByteView(okm).last(32)), "9f70f1fc882852fc6b448a62509b81f5448ab27e68c5217899648c449339e960");
}

TEST(HkdfSha256, RefusesOutputItCannotGiveAndLeavesZeros) {
  // Both zero and one byte past the limit are refused; the buffer starts as 0xee, so the expected
  // all-zero result shows it was overwritten.
  for (const std::size_t size : {std::size_t{0}, HKDF_SHA256_MAX_OUTPUT + 1}) {
    Bytes okm(size, 0xee);
    test::CapturedStderr err;
    EXPECT_FALSE(hkdf_sha256({}, Bytes(32, 'k'), {}, okm));
    EXPECT_EQ(err.take(),
              "[sentrel/err] hkdf_sha256: salida de " + std::to_string(size) + " bytes (de 1 a 8160)\n");
    EXPECT_EQ(okm, Bytes(size, 0));
  }
}

// GCM specification, test cases 13 to 16 (AES-256, 96-bit IV).
struct GcmCase {
  std::string key;
  std::string nonce;
  std::string aad;
  std::string plaintext;
  std::string ciphertext;
  std::string tag;
};

// The four cases: nothing at all, one 16-byte block of zeros, four full blocks without additional
// data, then additional data with a 60-byte plaintext that ends mid-block.
const GcmCase GCM_CASES[] = {
    {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {std::string(64, '0'), std::string(24, '0'), "", std::string(32, '0'), "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// One case decoded, views ready for the calls.
struct GcmVector {
  // Defaults to the last case, the only one with additional data, so every field can be tampered
  // with.
  explicit GcmVector(const GcmCase& c = GCM_CASES[3])
      : key(key_from<Aes256Key>(bytes_of_hex(c.key))),
        nonce(bytes_of_hex(c.nonce)),
        aad(bytes_of_hex(c.aad)),
        plaintext(bytes_of_hex(c.plaintext)),
        ciphertext(bytes_of_hex(c.ciphertext)),
        tag(bytes_of_hex(c.tag)) {}

  Aes256Key key;
  Bytes nonce;
  Bytes aad;
  Bytes plaintext;
  Bytes ciphertext;
  Bytes tag;

  // Fixed-size views over the decoded bytes, in the shape the encrypt and decrypt calls take.
  NonceView nonce_view() const { return NonceView(nonce.data(), NONCE_SIZE); }
  TagView tag_view() const { return TagView(tag.data(), TAG_SIZE); }
};

TEST(AesGcm, EncryptMatchesPublishedVectors) {
  for (const GcmCase& c : GCM_CASES) {
    const GcmVector v(c);
    Bytes ciphertext(v.plaintext.size());
    std::array<std::uint8_t, TAG_SIZE> tag{};
    ASSERT_TRUE(aes_gcm_encrypt(v.key, v.nonce_view(), v.aad, v.plaintext, ciphertext, tag));
    // The tag's hex labels which case failed.
    EXPECT_EQ(ciphertext, v.ciphertext) << c.tag;
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), v.tag);
  }
}

TEST(AesGcm, DecryptMatchesPublishedVectors) {
  for (const GcmCase& c : GCM_CASES) {
    const GcmVector v(c);
    Bytes plaintext(v.ciphertext.size());
    ASSERT_TRUE(aes_gcm_decrypt(v.key, v.nonce_view(), v.aad, v.ciphertext, v.tag_view(), plaintext)) << c.tag;
    EXPECT_EQ(plaintext, v.plaintext) << c.tag;
  }
}

TEST(AesGcm, AnyFlippedBitFailsSilentlyAndZeroFills) {
  enum class Field { ciphertext, tag, nonce, aad };
  for (const Field field : {Field::ciphertext, Field::tag, Field::nonce, Field::aad}) {
    // A fresh vector each time, so only one field is altered per decrypt.
    GcmVector t;
    Bytes& target = field == Field::ciphertext ? t.ciphertext
                    : field == Field::tag      ? t.tag
                    : field == Field::nonce    ? t.nonce
                                               : t.aad;
    // Byte 3 exists in every field: nonce 12 bytes, tag 16, additional data 20, ciphertext 60.
    target[3] ^= 0x01;
    // Prefilled with 0xee so that the expected zeros show the failed decrypt wiped what it wrote.
    Bytes plaintext(t.ciphertext.size(), 0xee);
    test::CapturedStderr err;
    EXPECT_FALSE(aes_gcm_decrypt(t.key, t.nonce_view(), t.aad, t.ciphertext, t.tag_view(), plaintext));
    test::expect_log(err, {});
    EXPECT_EQ(plaintext, Bytes(plaintext.size(), 0)) << static_cast<int>(field);
  }
}

TEST(AesGcm, EmptyPlaintextYieldsOnlyATag) {
  // GCM specification, test case 13: zero key, zero nonce, nothing to encrypt.
  const Aes256Key key;
  const std::array<std::uint8_t, NONCE_SIZE> nonce{};
  std::array<std::uint8_t, TAG_SIZE> tag{};
  // Empty spans for additional data, plaintext and ciphertext: the call still yields the tag.
  ASSERT_TRUE(aes_gcm_encrypt(key, nonce, {}, {}, {}, tag));
  EXPECT_EQ(to_hex(tag), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_TRUE(aes_gcm_decrypt(key, nonce, {}, {}, tag, {}));
}

TEST(AesGcm, SizeMismatchesLogAndLeaveOutputUntouched) {
  const GcmVector v;
  // One byte short (59 against 60): refused with a line, and unlike a tag failure the buffer keeps
  // its 0xee instead of being zeroed.
  Bytes ciphertext(v.plaintext.size() - 1, 0xee);
  std::array<std::uint8_t, TAG_SIZE> tag{};
  test::CapturedStderr err;
  EXPECT_FALSE(aes_gcm_encrypt(v.key, v.nonce_view(), v.aad, v.plaintext, ciphertext, tag));
  test::expect_log(err, {"aes_gcm_encrypt: ciphertext size (59) != plaintext size (60)"});
  EXPECT_EQ(ciphertext, Bytes(59, 0xee));

  // One byte long (61 against 60) is refused the same way.
  Bytes plaintext(v.ciphertext.size() + 1, 0xee);
  EXPECT_FALSE(aes_gcm_decrypt(v.key, v.nonce_view(), v.aad, v.ciphertext, v.tag_view(), plaintext));
  test::expect_log(err, {"aes_gcm_decrypt: plaintext_out size (61) != ciphertext size (60)"});
  EXPECT_EQ(plaintext, Bytes(61, 0xee));
}

// Each death test re-runs the binary, so the generator starts unseeded there.
class RandomSource : public testing::Test {
 protected:
  // Set in SetUp, so it is in force before any EXPECT_EXIT in this fixture's tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits 0 when an unseeded draw fails and leaves its buffer as it was.
[[noreturn]] void draw_unseeded() {
  // A child process can report only through its exit code and stderr, so both checks are folded
  // into the exit code below.
  std::array<std::uint8_t, 8> buffer;
  buffer.fill(0x5a);
  const bool drawn = random_bytes(buffer);
  const bool untouched = std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0x5a; });
  std::exit(!drawn && untouched ? 0 : 1);
}

TEST_F(RandomSource, DrawBeforeSeedingFailsAndLeavesBufferUntouched) {
  // The brackets are escaped because the expected stderr is matched as a regular expression.
  EXPECT_EXIT(draw_unseeded(), testing::ExitedWithCode(0),
              "\\[sentrel/err\\] random_bytes llamado sin rng_init");
}

TEST_F(RandomSource, SeedsOnceAndDrawsDistinctSamples) {
  ASSERT_TRUE(rng_init());
  // A second rng_init must succeed too, so seeding twice is allowed.
  ASSERT_TRUE(rng_init());
  std::array<std::uint8_t, 32> first{}, second{};
  ASSERT_TRUE(random_bytes(first));
  ASSERT_TRUE(random_bytes(second));
  // Two successive 32-byte draws must differ.
  EXPECT_NE(first, second);
}

TEST_F(RandomSource, OneDrawGivesAtMost1024Bytes) {
  ASSERT_TRUE(rng_init());
  // Exactly 1024 bytes is allowed; all zeros afterwards would show nothing was written.
  Bytes most(1024, 0);
  EXPECT_TRUE(random_bytes(most));
  EXPECT_NE(most, Bytes(1024, 0));
  Bytes over(1025, 0x5a);
  test::CapturedStderr err;
  EXPECT_FALSE(random_bytes(over));
  // The refusal line differs by backend: the OpenSSL one refuses before drawing, the other reports
  // its generator's error code.
  EXPECT_EQ(err.take(),
            OPENSSL ? "[sentrel/err] RAND_bytes: 1025 bytes pedidos, máximo 1024\n"
                    : "[sentrel/err] mbedtls_ctr_drbg_random falló: -0x36\n");
  // Either way the refused buffer keeps its 0x5a fill.
  EXPECT_EQ(over, Bytes(1025, 0x5a));
}

TEST(SelfTest, PassesSilently) {
  test::CapturedStderr err;
  // On success the self test must log nothing at all.
  EXPECT_TRUE(self_test());
  test::expect_log(err, {});
}

}  // namespace
}  // namespace qor::crypto
