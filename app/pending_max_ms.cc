/*
 * Validates the launcher's override of the package-preparation wait: strtoul reads the text, and a
 * value outside 1 to 3,600,000 ms is logged and refused while the current wait is kept.
 */
#include "app/pending_max_ms.h"

#include <cstdlib>
#include <string>

#include "platform/log.h"

namespace {

constexpr unsigned long LONGEST_MS = 3'600'000;  // one hour

}  // namespace

bool parse_pending_max_ms(const char* text, std::uint32_t& pending_max_ms) {
  if (text == nullptr) return false;
  // With no end pointer, trailing text is ignored, so "1500ms" gives 1500. Overflow gives
  // ULONG_MAX and "-5" wraps to a huge value, so the range check refuses both.
  const unsigned long value = std::strtoul(text, nullptr, 10);
  if (value < 1 || value > LONGEST_MS) {
    // The wait named in the message is the current value, which stays in force because it is left
    // unchanged.
    qor::platform::log_line("QOR_VIVIVADA_PENDING_MAX_MS=" + std::string(text) +
                            " no está entre 1 y 3600000 ms: se ignora y se espera " +
                            std::to_string(pending_max_ms) + " ms");
    return false;
  }
  pending_max_ms = static_cast<std::uint32_t>(value);
  return true;
}
