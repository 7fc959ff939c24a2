/*
 * Checks parse_pending_max_ms. Accepted texts are stored; these include a leading blank, a plus
 * sign, trailing letters and leading zeros. Each refused text returns false, leaves the value at
 * 900000 and writes exactly one log line quoting it. A null text refuses silently.
 */
#include "app/pending_max_ms.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/captured_stderr.h"

namespace {

TEST(PendingMaxMs, AcceptsOneMillisecondToOneHour) {
  const std::pair<const char*, std::uint32_t> accepted[] = {
      {"3600000", 3600000}, {"1", 1}, {"  250", 250}, {"+42", 42}, {"1500ms", 1500}, {"0007", 7},
  };
  for (const auto& [text, expected] : accepted) {
    std::uint32_t value = 900000;
    EXPECT_TRUE(parse_pending_max_ms(text, value)) << text;
    EXPECT_EQ(value, expected) << text;
  }
}

TEST(PendingMaxMs, IgnoresEverythingElseWithOneLine) {
  std::uint32_t value = 900000;
  qor::test::CapturedStderr err;
  EXPECT_FALSE(parse_pending_max_ms(nullptr, value));
  EXPECT_EQ(err.take(), "") << "an unset variable is no mistake";
  // "", "abc", "ms100" and "-0" all parse as 0. "-5" wraps and the long number saturates past the
  // limit, so each lands outside the range.
  const char* ignored[] = {"3600001", "0", "", "abc", "-5", "-0", "ms100", "99999999999999999999999"};
  for (const char* text : ignored) {
    EXPECT_FALSE(parse_pending_max_ms(text, value)) << text;
    EXPECT_EQ(err.take(),
              "[sentrel/err] QOR_VIVIVADA_PENDING_MAX_MS=" + std::string(text) +
                  " no está entre 1 y 3600000 ms: se ignora y se espera 900000 ms\n");
    EXPECT_EQ(value, 900000u);
  }
}

}  // namespace
