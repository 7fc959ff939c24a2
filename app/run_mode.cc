/*
 * Dispatches parsed arguments to exactly one mode, first match wins: self-tests, handshake test,
 * PID scan, full run, then serving a pipe. With none of these, it prints help and returns 2.
 */
#include "app/modes.h"

#include "platform/log.h"

int run_mode(const CliArgs& args) {
  if (args.self_test) return run_self_test_mode(args);
  if (args.merge_self_test) return run_merge_self_test_mode(args);
  if (args.cache_self_test) return run_cache_self_test_mode(args);
  if (args.handshake_test) return run_handshake_test_mode(args);
  if (args.scan_pid != 0) return run_scan_pid_mode(args);
  if (args.full) return run_full_mode(args);
  if (!args.pipe_name.empty()) return run_serve_only_mode(args);
  qor::platform::log_line("falta --pipe-name");
  print_help();
  return 2;
}
