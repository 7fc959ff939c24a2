#include "platform/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::platform {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonNesting, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"", true},
      {"{\"a\":[1,{\"b\":[]}]}", true},
      {nested(64), true},
      {nested(65), false},
      {nested(64, '{', '}'), true},
      {nested(33) + nested(32, '{', '}'), true},  // siblings, not deeper
      {"[" + nested(32, '{', '}') + "," + nested(32) + "]", true},
      {std::string(33, '[') + std::string(32, '{'), false},
      {std::string(100000, '['), false},
      {"[\"" + std::string(100, '[') + "\"]", true},          // brackets inside a string
      {"[\"\\\"" + std::string(100, '[') + "\"]", true},      // after an escaped quote
      {"[\"\\\\\"" + std::string(100, '[') + "]", false},     // after an escaped backslash the string ends
      {"]]]]" + nested(64), true},                           // stray closers never go below zero
  };
  for (const Case& c : cases) EXPECT_EQ(json_nesting_within(c.text), c.within) << c.text.substr(0, 80);
  EXPECT_TRUE(json_nesting_within(nested(3), 3));
  EXPECT_FALSE(json_nesting_within(nested(4), 3));
}

}  // namespace
}  // namespace qor::platform
