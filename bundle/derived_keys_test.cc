#include "bundle/derived_keys.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "crypto/hash.h"

namespace qor::bundle {
namespace {

// Expected keys computed independently (Python's cryptography HKDF) for the
// session key 00 01 .. 1f and the two labels.
TEST(DeriveKeys, MatchesKnownAnswersForBothLabels) {
  std::array<std::uint8_t, 32> session{};
  std::iota(session.begin(), session.end(), std::uint8_t{0});
  DerivedKeys keys;
  ASSERT_TRUE(derive_keys(session, keys));
  EXPECT_EQ(crypto::to_hex(keys.aes_key.bytes),
            "783a8d09756875fec47a79fe40afa21ef0338aed32d22c9709bf58931bc701b3");
  EXPECT_EQ(crypto::to_hex(keys.hmac_key.bytes),
            "2469a0b46cd3d39412bc6c5d9cad00eee4915b5fa8c9be8998adf9f755918831");

  DerivedKeys again;
  ASSERT_TRUE(derive_keys(session, again));
  EXPECT_EQ(again.aes_key.bytes, keys.aes_key.bytes);
  EXPECT_EQ(again.hmac_key.bytes, keys.hmac_key.bytes);
}

}  // namespace
}  // namespace qor::bundle
