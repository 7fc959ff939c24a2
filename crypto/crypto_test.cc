#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/self_test.h"

namespace qor::crypto {
namespace {

Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

template <typename Key>
Key key_from(ByteView bytes) {
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.bytes.begin());
  return key;
}

TEST(Sha256, MatchesFips180Vectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const Case cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    Digest digest{};
    ASSERT_TRUE(sha256(as_bytes(c.input), digest));
    EXPECT_EQ(to_hex(digest), c.digest) << c.input;
  }
}

// RFC 4231 keys are shorter than 32 bytes; HMAC pads short keys with zeros, so
// the zero-padded 32-byte key gives the published MAC.
TEST(HmacSha256, MatchesRfc4231Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    std::string mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  };
  for (const Case& c : cases) {
    const auto key = key_from<HmacKey>(c.key);
    Digest mac{};
    ASSERT_TRUE(hmac_sha256(key, as_bytes(c.data), mac));
    EXPECT_EQ(to_hex(mac), c.mac);
    EXPECT_TRUE(hmac_verify(key, as_bytes(c.data), mac));
  }
}

TEST(HmacVerify, RejectsAnySingleDifferingByte) {
  const auto key = key_from<HmacKey>(Bytes(32, 0x11));
  Digest mac{};
  ASSERT_TRUE(hmac_sha256(key, as_bytes("payload"), mac));
  for (const std::size_t position : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
    Digest wrong = mac;
    wrong[position] ^= 0x80;
    EXPECT_FALSE(hmac_verify(key, as_bytes("payload"), wrong)) << position;
  }
}

// GCM specification, test case 16 (AES-256, 96-bit IV, with additional data).
struct GcmVector {
  Aes256Key key = key_from<Aes256Key>(
      from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  Bytes nonce = from_hex("cafebabefacedbaddecaf888");
  Bytes aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes plaintext = from_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b39");
  Bytes ciphertext = from_hex(
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
      "56828838c5f61e6393ba7a0abcc9f662");
  Bytes tag = from_hex("76fc6ece0f4e1768cddf8853bb2d551b");

  NonceView nonce_view() const { return NonceView(nonce.data(), NONCE_SIZE); }
  TagView tag_view() const { return TagView(tag.data(), TAG_SIZE); }
};

TEST(AesGcm, EncryptMatchesPublishedVector) {
  const GcmVector v;
  Bytes ciphertext(v.plaintext.size());
  std::array<std::uint8_t, TAG_SIZE> tag{};
  ASSERT_TRUE(aes_gcm_encrypt(v.key, v.nonce_view(), v.aad, v.plaintext, ciphertext, tag));
  EXPECT_EQ(ciphertext, v.ciphertext);
  EXPECT_EQ(Bytes(tag.begin(), tag.end()), v.tag);
}

TEST(AesGcm, DecryptMatchesPublishedVector) {
  const GcmVector v;
  Bytes plaintext(v.ciphertext.size());
  ASSERT_TRUE(aes_gcm_decrypt(v.key, v.nonce_view(), v.aad, v.ciphertext, v.tag_view(), plaintext));
  EXPECT_EQ(plaintext, v.plaintext);
}

TEST(AesGcm, AnyFlippedBitFailsSilentlyAndZeroFills) {
  const GcmVector v;
  enum class Field { ciphertext, tag, nonce, aad };
  for (const Field field : {Field::ciphertext, Field::tag, Field::nonce, Field::aad}) {
    GcmVector t;
    Bytes& target = field == Field::ciphertext ? t.ciphertext
                    : field == Field::tag      ? t.tag
                    : field == Field::nonce    ? t.nonce
                                               : t.aad;
    target[3] ^= 0x01;
    Bytes plaintext(t.ciphertext.size(), 0xee);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(aes_gcm_decrypt(t.key, t.nonce_view(), t.aad, t.ciphertext, t.tag_view(), plaintext));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(plaintext, Bytes(plaintext.size(), 0)) << static_cast<int>(field);
  }
}

TEST(AesGcm, EmptyPlaintextYieldsOnlyATag) {
  // GCM specification, test case 13: zero key, zero nonce, nothing to encrypt.
  const Aes256Key key;
  const std::array<std::uint8_t, NONCE_SIZE> nonce{};
  std::array<std::uint8_t, TAG_SIZE> tag{};
  ASSERT_TRUE(aes_gcm_encrypt(key, nonce, {}, {}, {}, tag));
  EXPECT_EQ(to_hex(tag), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_TRUE(aes_gcm_decrypt(key, nonce, {}, {}, tag, {}));
}

TEST(AesGcm, SizeMismatchesLogAndLeaveOutputUntouched) {
  const GcmVector v;
  Bytes ciphertext(v.plaintext.size() - 1, 0xee);
  std::array<std::uint8_t, TAG_SIZE> tag{};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(aes_gcm_encrypt(v.key, v.nonce_view(), v.aad, v.plaintext, ciphertext, tag));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sentrel/err] aes_gcm_encrypt: ciphertext size (59) != plaintext size (60)\n");
  EXPECT_EQ(ciphertext, Bytes(59, 0xee));

  Bytes plaintext(v.ciphertext.size() + 1, 0xee);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(aes_gcm_decrypt(v.key, v.nonce_view(), v.aad, v.ciphertext, v.tag_view(), plaintext));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sentrel/err] aes_gcm_decrypt: plaintext_out size (61) != ciphertext size (60)\n");
  EXPECT_EQ(plaintext, Bytes(61, 0xee));
}

// Each death test re-runs the binary, so the generator starts unseeded there.
class RandomSource : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Exits 0 when an unseeded draw fails and leaves its buffer as it was.
[[noreturn]] void draw_unseeded() {
  std::array<std::uint8_t, 8> buffer;
  buffer.fill(0x5a);
  const bool drawn = random_bytes(buffer);
  const bool untouched = std::all_of(buffer.begin(), buffer.end(), [](auto b) { return b == 0x5a; });
  std::exit(!drawn && untouched ? 0 : 1);
}

TEST_F(RandomSource, DrawBeforeSeedingFailsAndLeavesBufferUntouched) {
  EXPECT_EXIT(draw_unseeded(), testing::ExitedWithCode(0),
              "\\[sentrel/err\\] random_bytes llamado sin rng_init");
}

TEST_F(RandomSource, SeedsOnceAndDrawsDistinctSamples) {
  ASSERT_TRUE(rng_init());
  ASSERT_TRUE(rng_init());
  std::array<std::uint8_t, 32> first{}, second{};
  ASSERT_TRUE(random_bytes(first));
  ASSERT_TRUE(random_bytes(second));
  EXPECT_NE(first, second);
}

TEST(SelfTest, PassesSilently) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(self_test());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qor::crypto
