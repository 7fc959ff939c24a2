/*
 * Pins the exact report text: sorted keys, no spaces, escaped quotes and newline, UTF-8 kept,
 * milliseconds truncated, and fallbacks for odd values.
 */
#include "security/detection.h"

#include <gtest/gtest.h>

namespace qor::security {
namespace {

TEST(ReportDocument, CompactSortedWithUnsignedIdAndMilliseconds) {
  // An id above 2^63 checks that signature_id is written unsigned; 1'234'567'899'999 ns divided by
  // 1'000'000 gives 1234567, the fraction dropped; the subject never appears in the report.
  const Detection finding{.signature_id = (std::uint64_t{1} << 63) + 1,
                          .type = DetectionType::jvm_thread_inject,
                          .subject = "not sent",
                          .cheat_name = "Inyector \xC3\x91",
                          .severity = 200,
                          .evidence = "hilo \"remoto\"\n",
                          .detected_at = 1'234'567'899'999};
  EXPECT_EQ(report_document(finding, "uuid-1"),
            "{\"cheat_name\":\"Inyector \xC3\x91\",\"detected_at\":1234567,\"evidence\":\"hilo \\\"remoto\\\"\\n\","
            "\"severity\":200,\"signature_id\":9223372036854775809,\"type\":\"jvm_thread_inject\",\"uuid\":\"uuid-1\"}");
}

TEST(ReportDocument, OddValuesStillMakeADocument) {
  // -1'999'999 ns divides toward zero to -1 ms; kind 42 lies past the name table; the byte 0xFF is
  // not UTF-8 and becomes U+FFFD, written as EF BF BD.
  const Detection finding{.type = static_cast<DetectionType>(42),
                          .cheat_name = "bad \xFF byte",
                          .detected_at = -1'999'999};
  EXPECT_EQ(report_document(finding, ""),
            "{\"cheat_name\":\"bad \xEF\xBF\xBD byte\",\"detected_at\":-1,\"evidence\":\"\",\"severity\":0,"
            "\"signature_id\":0,\"type\":\"unknown\",\"uuid\":\"\"}");
}

}  // namespace
}  // namespace qor::security
