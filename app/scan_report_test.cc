/*
 * Pins the report's exact text. The first test covers the largest PID and signature id, empty
 * sections printed as "0 hit(s)", and a nearly default detection. The second shows that an empty
 * process name drops the parentheses, and that no sections leave only the header.
 */
#include "app/scan_report.h"

#include <gtest/gtest.h>

namespace {

using qor::security::Detection;
using qor::security::DetectionType;

TEST(ScanReport, HeaderSectionsAndTwoLinesPerHit) {
  const ScanSection sections[] = {
      {"jvm_handles", {}},
      {"jvm_modules",
       {Detection{.signature_id = 18446744073709551615u, .type = DetectionType::jvm_module_name,
                  .cheat_name = "Inyector", .severity = 200, .evidence = "libinject.so cargada"},
        Detection{.type = DetectionType::jvm_unknown_module, .cheat_name = "", .evidence = ""}}},
      {"jvm_threads", {}},
  };
  EXPECT_EQ(format_scan_report(4294967295u, "java", sections),
            "=== rozididi_riverazuz scan-pid 4294967295 (java) ===\n"
            "[jvm_handles] 0 hit(s)\n"
            "[jvm_modules] 2 hit(s)\n"
            "   - Inyector  (type=4 id=18446744073709551615 sev=200)\n"
            "     evidence: libinject.so cargada\n"
            "   -   (type=6 id=0 sev=0)\n"
            "     evidence: \n"
            "[jvm_threads] 0 hit(s)\n");
}

TEST(ScanReport, UnknownNameIsLeftOut) {
  EXPECT_EQ(format_scan_report(1234, "", {}), "=== rozididi_riverazuz scan-pid 1234 ===\n");
}

}  // namespace
