#include "app/signals.h"

#include <csignal>

std::atomic<bool> g_shutdown_requested{false};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the handler's store must be async-signal-safe");

void request_shutdown(int /*signal*/) { g_shutdown_requested.store(true); }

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
