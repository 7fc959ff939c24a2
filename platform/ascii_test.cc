/*
 * Checks both mappings on table cases and the caseless comparison on pairs chosen at the edges of
 * what counts as a letter.
 */
#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::platform {
namespace {

TEST(Ascii, MapsOnlyTheAsciiLetters) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  // Each case gives its input and its expected lower-case and upper-case output.
  const Case cases[] = {
      {"", "", ""},
      {"Content-Length: 12", "content-length: 12", "CONTENT-LENGTH: 12"},
      {"ABCDEF0123456789abcdef", "abcdef0123456789abcdef", "ABCDEF0123456789ABCDEF"},
      {"@[`{", "@[`{", "@[`{"},  // the neighbours of both alphabets
      {"Ñandú ÉTÉ", "Ñandú ÉtÉ", "ÑANDú ÉTÉ"},  // UTF-8 bytes pass through
      {std::string("a\0Z", 3), std::string("a\0z", 3), std::string("A\0Z", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower_ascii(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper_ascii(c.text), c.upper) << c.text;
  }
}

TEST(Ascii, ComparesIgnoringCase) {
  EXPECT_TRUE(equals_ignoring_ascii_case("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equals_ignoring_ascii_case("", ""));
  EXPECT_FALSE(equals_ignoring_ascii_case("Range", "Ranges"));
  // The accented pair differs outside the ASCII letters, so the comparison treats them as
  // different.
  EXPECT_FALSE(equals_ignoring_ascii_case("É", "é"));
  // These two differ by 0x20, like a letter pair, but they are not letters, so they stay unequal.
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));
}

}  // namespace
}  // namespace qor::platform
