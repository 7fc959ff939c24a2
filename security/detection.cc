#include "security/detection.h"

#include <nlohmann/json.hpp>

namespace qor::security {

std::string report_document(const Detection& finding, std::string_view uuid) {
  // nlohmann's default object keeps its keys sorted, which fixes their order.
  const nlohmann::json document = {
      {"cheat_name", finding.cheat_name},
      {"detected_at", finding.detected_at / 1'000'000},
      {"evidence", finding.evidence},
      {"severity", finding.severity},
      {"signature_id", finding.signature_id},
      {"type", detection_type_name(finding.type)},
      {"uuid", uuid},
  };
  return document.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qor::security
