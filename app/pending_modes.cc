// Modes whose subsystems are not in this build yet. Each reports that plainly
// and exits with its mode's failure status: none may pretend to succeed.
#include "app/modes.h"

#include <string>

#include "platform/log.h"

namespace {

int unavailable(const char* mode, int status) {
  qor::platform::log_line(std::string(mode) + ": modo no disponible en esta version");
  return status;
}

}  // namespace

int run_scan_pid_mode(const CliArgs&) { return unavailable("--scan-pid", 2); }
