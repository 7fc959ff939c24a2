/*
 * Maps each kind to its report name through a table indexed by the enum's value. The bounds check
 * turns any cast value outside the table into "unknown".
 */
#include "security/detection_type.h"

#include <array>

namespace qor::security {

namespace {

// Indexed by the kind's value.
constexpr std::array<std::string_view, 10> NAMES = {
    "process_name",      "process_path",       "window_class",      "window_title",
    "jvm_module_name",   "jvm_handle_inject",  "jvm_unknown_module", "jvm_thread_inject",
    "jvm_attach_listener", "jvm_attach_injector",
};

}  // namespace

std::string_view detection_type_name(DetectionType type) {
  const auto value = static_cast<std::size_t>(type);
  return value < NAMES.size() ? NAMES[value] : "unknown";
}

}  // namespace qor::security
