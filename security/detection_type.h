// The kind of a finding, shared by signatures and by the monitor's findings.
// Plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <string_view>

namespace qor::security {

// Signatures carry only the kinds process_name to jvm_module_name; the others
// occur only in findings. Reports name a kind by detection_type_name.
enum class DetectionType : std::uint8_t {
  process_name = 0,         // a running process's name matched a signature
  process_path = 1,         // a process's executable path matched a signature
  window_class = 2,         // a window class matched a signature
  window_title = 3,         // a window title matched a signature
  jvm_module_name = 4,      // a module loaded in the game's process matched a signature
  jvm_handle_inject = 5,    // an injection into the game's process through a handle
  jvm_unknown_module = 6,   // a module in the game's process that is not recognised
  jvm_thread_inject = 7,    // a thread injected into the game's process
  jvm_attach_listener = 8,  // the Java attach listener of the game's process is active
  jvm_attach_injector = 9,  // an injector using the Java attach mechanism
};

// The kind's report name ("process_name", ...); "unknown" for a value outside 0 to 9.
std::string_view detection_type_name(DetectionType type);

}  // namespace qor::security
