/*
 * Entry point: the capture command line runs first, and any non-negative status it returns ends
 * the process; otherwise signals, arguments, help and the random source come before the chosen
 * mode.
 */
#include "app/cli_args.h"
#include "app/modes.h"
#include "app/signals.h"
#include "capture/command.h"
#include "crypto/random.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  const int capture_status = qor::capture::run_cli(argc, argv);
  if (capture_status >= 0) return capture_status;

  install_signal_handlers();
  const CliArgs args = parse_args(argc, argv);
  if (args.help) {
    print_help();
    return 0;
  }
  if (!qor::crypto::rng_init()) {
    qor::platform::log_line("rng_init falló — abortando");
    return 4;
  }
  return run_mode(args);
}
