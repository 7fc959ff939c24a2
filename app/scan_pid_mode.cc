// "--scan-pid": runs the monitor's three probes of a game process once against
// the given PID and prints what they find. Nothing is sent to the backend.
#include "app/modes.h"

#include <cstdio>
#include <string>

#include "app/launcher_status.h"
#include "app/scan_report.h"
#include "platform/log.h"
#include "security/probes.h"

int run_scan_pid_mode(const CliArgs& args) {
  namespace security = qor::security;
  const security::SignatureDb db = security::builtin_signature_db();
  const std::uint32_t pid = args.scan_pid;
  const ScanSection sections[] = {
      {"jvm_handles", security::scan_jvm_handles(pid, db)},
      {"jvm_modules", security::scan_jvm_modules(pid, db)},
      {"jvm_threads", security::scan_jvm_threads(pid, db)},
  };
  const std::string report = format_scan_report(pid, security::process_name(pid), sections);
  // A report that does not reach its reader must not end as a success.
  if (std::fwrite(report.data(), 1, report.size(), stdout) != report.size() || std::fflush(stdout) != 0) {
    qor::platform::log_line("--scan-pid: no se pudo escribir el informe en la salida estandar");
    return EXIT_STDOUT_FAILED;
  }
  return 0;
}
