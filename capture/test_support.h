// Helpers for the capture tests: exact failure messages and bytes written by
// hand.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "platform/bytes.h"

// Expects `statement` to throw a runtime error carrying exactly `message`.
#define EXPECT_FAILS_WITH(statement, message) \
  EXPECT_THAT([&] { statement; },             \
              testing::ThrowsMessage<std::runtime_error>(testing::StrEq(message)))

namespace qor::capture::test {

// Bytes from hexadecimal digit pairs; spaces are ignored: hex("00 0a FF").
inline Bytes hex(std::string_view digits) {
  const auto value = [](char digit) {
    return std::isdigit(static_cast<unsigned char>(digit))
               ? digit - '0'
               : std::tolower(static_cast<unsigned char>(digit)) - 'a' + 10;
  };
  Bytes bytes;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == ' ') continue;
    bytes.push_back(static_cast<std::uint8_t>(value(digits[i]) << 4 | value(digits[i + 1])));
    ++i;
  }
  return bytes;
}

inline Bytes text(std::string_view characters) {
  const ByteView view = as_bytes(characters);
  return Bytes(view.begin(), view.end());
}

inline Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes joined;
  for (const ByteView part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

}  // namespace qor::capture::test
