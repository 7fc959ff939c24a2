#include "platform/stop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace qor::platform {

namespace {

using Clock = std::chrono::steady_clock;

static_assert(std::atomic<bool>::is_always_lock_free, "request_stop must be async-signal-safe");

std::atomic<bool> g_shutdown_requested{false};

// Made before main, so that a signal handler never has to create it. Once
// written it stays readable: no waiter ever reads it.
const int g_stop_fd = [] {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) std::abort();  // without it no wait could be stopped
  return fd;
}();

// Longer waits are cut to this, which keeps the deadline arithmetic of the
// steady clock far from overflow; nobody waits a century.
constexpr std::chrono::milliseconds LONGEST_WAIT = std::chrono::hours(24 * 365 * 100);

// Returns when the stop descriptor polls readable, a signal interrupts, or
// `timeout_ms` has passed; a negative timeout waits without limit.
void watch_stop(int timeout_ms) {
  pollfd watched{g_stop_fd, POLLIN, 0};
  (void)::poll(&watched, 1, timeout_ms);
}

}  // namespace

void request_stop() {
  g_shutdown_requested.store(true);
  const std::uint64_t one = 1;
  // Only write() is used here: it is async-signal-safe. Failing needs a
  // counter near 2^64 - 1, which one write per stop never reaches.
  (void)!::write(g_stop_fd, &one, sizeof one);
}

bool stop_requested() { return g_shutdown_requested.load(); }

int stop_fd() { return g_stop_fd; }

bool wait_unless_stopped(std::chrono::milliseconds duration) {
  const Clock::time_point deadline = Clock::now() + std::min(duration, LONGEST_WAIT);
  for (;;) {
    if (g_shutdown_requested.load()) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    watch_stop(static_cast<int>(std::min<decltype(left)>(left, INT32_MAX)));
  }
}

void wait_for_stop() {
  while (!g_shutdown_requested.load()) watch_stop(-1);
}

void clear_stop_for_testing() {
  std::uint64_t count = 0;
  (void)!::read(g_stop_fd, &count, sizeof count);
  g_shutdown_requested.store(false);
}

}  // namespace qor::platform
