// The text of the scan-pid report: a header naming the process, then one
// section per game-process probe with its findings. Stateless.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/detection.h"

struct ScanSection {
  std::string_view name;  // "jvm_handles", "jvm_modules" or "jvm_threads"
  std::vector<qor::security::Detection> hits;
};

// Every line ends with a line feed. `process_name` is left out when empty.
std::string format_scan_report(std::uint32_t pid, std::string_view process_name,
                               std::span<const ScanSection> sections);
