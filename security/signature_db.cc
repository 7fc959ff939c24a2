#include "security/signature_db.h"

#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/ascii.h"
#include "platform/json_nesting.h"
#include "platform/log.h"

namespace qor::security {

namespace {

using nlohmann::json;

// 2^64 and 2^31 as doubles: exact, so the range checks below are exact too.
constexpr double TWO_POW_64 = 18446744073709551616.0;
constexpr double TWO_POW_31 = 2147483648.0;

// The kinds a signature may carry, by name; nothing for any other text.
std::optional<DetectionType> signature_type(std::string_view name) {
  for (auto type : {DetectionType::process_name, DetectionType::process_path, DetectionType::window_class,
                    DetectionType::window_title, DetectionType::jvm_module_name}) {
    if (detection_type_name(type) == name) return type;
  }
  return std::nullopt;
}

// The readers below leave `out` as it is when `key` is absent and return
// false when its JSON type cannot be converted.

bool read_string(const json& element, const char* key, std::string& out) {
  const auto it = element.find(key);
  if (it == element.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Integers wrap modulo 2^64; fractions are truncated toward zero. A fraction
// outside the unsigned 64-bit range has no value to truncate to and fails.
bool read_id(const json& element, std::uint64_t& out) {
  const auto it = element.find("id");
  if (it == element.end()) return true;
  if (it->is_number_unsigned()) {
    out = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    out = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else if (it->is_number_float()) {
    const double value = it->get<double>();
    if (!(value > -1.0 && value < TWO_POW_64)) return false;
    out = static_cast<std::uint64_t>(value);
  } else {
    return false;
  }
  return true;
}

// Integers keep their low 8 bits; fractions are truncated toward zero to a
// 32-bit integer first (one outside that range fails); true is 1, false 0.
bool read_severity(const json& element, std::uint8_t& out) {
  const auto it = element.find("severity");
  if (it == element.end()) return true;
  if (it->is_boolean()) {
    out = it->get<bool>() ? 1 : 0;
  } else if (it->is_number_unsigned()) {
    out = static_cast<std::uint8_t>(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    out = static_cast<std::uint8_t>(it->get<std::int64_t>());
  } else if (it->is_number_float()) {
    const double value = it->get<double>();
    if (!(value > -TWO_POW_31 - 1.0 && value < TWO_POW_31)) return false;
    out = static_cast<std::uint8_t>(static_cast<std::int32_t>(value));
  } else {
    return false;
  }
  return true;
}

// Appends the element's signature to `list` unless it is to be skipped (empty
// pattern, kind a signature cannot carry). Every key is read first, so a bad
// key fails the load even in an element that would be skipped.
bool read_element(const json& element, std::vector<Signature>& list) {
  if (!element.is_object()) return false;
  Signature signature;
  std::string type_name = "process_name";
  if (!read_id(element, signature.id) || !read_string(element, "pattern", signature.pattern) ||
      !read_string(element, "cheat_name", signature.cheat_name) ||
      !read_severity(element, signature.severity) || !read_string(element, "type", type_name)) {
    return false;
  }
  const auto type = signature_type(type_name);
  if (signature.pattern.empty() || !type) return true;
  signature.type = *type;
  signature.pattern = platform::to_lower_ascii(signature.pattern);
  list.push_back(std::move(signature));
  return true;
}

}  // namespace

SignatureDb::SignatureDb(std::vector<Signature> signatures) {
  for (auto& signature : signatures) {
    if (signature.pattern.empty()) continue;
    signature.pattern = platform::to_lower_ascii(signature.pattern);
    signatures_.push_back(std::move(signature));
  }
}

bool SignatureDb::load_from_json(ByteView text) {
  if (!platform::json_nesting_within(as_text(text))) {
    platform::log_line("firmas: JSON anidado a más de " + std::to_string(platform::MAX_JSON_DEPTH) +
                       " niveles — se conserva la lista anterior");
    return false;
  }
  const json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return false;  // a syntax error parses as "discarded", not an object
  const auto list = root.find("signatures");
  if (list == root.end() || !list->is_array()) return false;
  std::vector<Signature> loaded;
  for (const json& element : *list) {
    if (!read_element(element, loaded)) return false;
  }
  if (loaded.empty()) return false;
  signatures_ = std::move(loaded);
  return true;
}

}  // namespace qor::security
