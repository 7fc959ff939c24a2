// One finding of a monitor probe and the report document that tells the
// backend about it. Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "security/detection_type.h"

namespace qor::security {

struct Detection {
  std::uint64_t signature_id = 0;  // the matching signature's id; 0 when no signature produced it
  DetectionType type = DetectionType::process_name;
  std::string subject;  // what the finding is about; de-duplicates findings without an id
  std::string cheat_name;
  std::uint8_t severity = 0;
  std::string evidence;  // free text: what was seen
  std::int64_t detected_at = 0;  // nanoseconds; any clock
};

// The compact JSON report of `finding`, keys in byte order: "cheat_name",
// "detected_at" (milliseconds, truncated), "evidence", "severity",
// "signature_id" (unsigned), "type" (its name), "uuid". Non-ASCII text is
// written as UTF-8; a byte sequence that is not UTF-8 becomes U+FFFD, so every
// finding can be reported.
std::string report_document(const Detection& finding, std::string_view uuid);

}  // namespace qor::security
