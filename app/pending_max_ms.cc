#include "app/pending_max_ms.h"

#include <cstdlib>

namespace {

constexpr unsigned long LONGEST_MS = 3'600'000;  // one hour

}  // namespace

bool parse_pending_max_ms(const char* text, std::uint32_t& pending_max_ms) {
  if (text == nullptr) return false;
  const unsigned long value = std::strtoul(text, nullptr, 10);
  if (value < 1 || value > LONGEST_MS) return false;
  pending_max_ms = static_cast<std::uint32_t>(value);
  return true;
}
