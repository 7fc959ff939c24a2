/*
 * Builds the scan-pid report text. A header holds the program name, the PID and the process name
 * when present. Each section then gets a count line, followed by two lines per detection: name
 * with numeric type, signature id and severity, then its evidence.
 */
#include "app/scan_report.h"

#include "app/cli_args.h"

namespace {

void append_hit(std::string& out, const qor::security::Detection& hit) {
  // The type prints as its enum's number, e.g. type=4 for jvm_module_name. Severity is widened to
  // unsigned so it prints as a number.
  out += "   - " + hit.cheat_name + "  (type=" + std::to_string(static_cast<unsigned>(hit.type)) +
         " id=" + std::to_string(hit.signature_id) + " sev=" + std::to_string(unsigned{hit.severity}) + ")\n";
  out += "     evidence: " + hit.evidence + "\n";
}

}  // namespace

std::string format_scan_report(std::uint32_t pid, std::string_view process_name,
                               std::span<const ScanSection> sections) {
  std::string out = std::string("=== ") + PROGRAM_NAME + " scan-pid " + std::to_string(pid);
  if (!process_name.empty()) out += " (" + std::string(process_name) + ")";
  out += " ===\n";
  for (const auto& section : sections) {
    out += "[" + std::string(section.name) + "] " + std::to_string(section.hits.size()) + " hit(s)\n";
    for (const auto& hit : section.hits) append_hit(out, hit);
  }
  return out;
}

