/*
 * Builds the case-mapped copies and the caseless comparison on two private helpers that move only
 * the 26 ASCII letters.
 */
#include "platform/ascii.h"

#include <algorithm>

namespace qor::platform {

namespace {

// Bytes of 0x80 and above lie outside both ranges whether char is signed or not, so multibyte
// UTF-8 is untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), upper);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Views of different lengths compare unequal before any character is mapped.
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace qor::platform
