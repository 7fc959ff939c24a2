#include "app/pending_max_ms.h"

#include <gtest/gtest.h>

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

TEST(PendingMaxMs, IgnoresEverythingElse) {
  const char* ignored[] = {nullptr, "3600001", "0", "", "abc", "-5", "-0", "ms100", "99999999999999999999999"};
  for (const char* text : ignored) {
    std::uint32_t value = 900000;
    EXPECT_FALSE(parse_pending_max_ms(text, value)) << (text ? text : "(unset)");
    EXPECT_EQ(value, 900000u);
  }
}

}  // namespace
