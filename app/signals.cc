#include "app/signals.h"

#include <csignal>

#include "platform/stop.h"

namespace {

void request_shutdown(int /*signal*/) { qor::platform::request_stop(); }

// Without SA_RESTART: a blocking call that the signal interrupts returns, so
// the thread it lands on sees the stop at once.
void install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

}  // namespace

void install_signal_handlers() {
  install(SIGINT, request_shutdown);
  install(SIGTERM, request_shutdown);
  install(SIGPIPE, SIG_IGN);
}
