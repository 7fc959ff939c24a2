/*
 * Tests the process-wide stop request. Without a stop, a wait runs its full time. A request from
 * another thread or from a signal handler ends both kinds of wait and leaves the stop descriptor
 * readable, and clearing undoes both. TearDown clears the request after each test, so no test
 * inherits a stop left by an earlier one.
 */
#include "platform/stop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>

namespace qor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Stop : public testing::Test {
 protected:
  void TearDown() override { clear_stop_for_testing(); }
};

// A zero timeout makes poll report readiness without blocking; it returns 1 only when the one
// watched descriptor is ready.
bool stop_fd_readable() {
  pollfd watched{stop_fd(), POLLIN, 0};
  return ::poll(&watched, 1, 0) == 1;
}

TEST_F(Stop, AWaitWithoutAStopLastsItsWholeTime) {
  const auto start = Clock::now();
  EXPECT_TRUE(wait_unless_stopped(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  EXPECT_FALSE(stop_requested());
  EXPECT_FALSE(stop_fd_readable());
}

TEST_F(Stop, ARequestFromAnotherThreadEndsEveryWait) {
  auto long_wait = std::async(std::launch::async, [] { return wait_unless_stopped(std::chrono::hours(1)); });
  auto endless_wait = std::async(std::launch::async, [] { wait_for_stop(); });
  std::this_thread::sleep_for(50ms);
  request_stop();
  ASSERT_EQ(long_wait.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(long_wait.get());
  EXPECT_EQ(endless_wait.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stop_fd_readable());
  // Once the flag is set, wait_unless_stopped returns false on its first check, before it polls at
  // all, so even an hour's wait ends at once.
  EXPECT_FALSE(wait_unless_stopped(1h)) << "a later wait does not even start";
}

TEST_F(Stop, ASignalHandlerMayRequestIt) {
  struct sigaction action {};
  action.sa_handler = [](int) { request_stop(); };
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // raise() delivers SIGUSR1 to this thread, whose handler sets the flag and writes the eventfd;
  // that write wakes the other thread's poll.
  auto wait = std::async(std::launch::async, [] { return wait_unless_stopped(std::chrono::hours(1)); });
  ::raise(SIGUSR1);
  ASSERT_EQ(wait.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(wait.get());
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(Stop, ClearingForTestsMakesWaitsLastAgain) {
  request_stop();
  clear_stop_for_testing();
  EXPECT_FALSE(stop_requested());
  EXPECT_FALSE(stop_fd_readable());
  EXPECT_TRUE(wait_unless_stopped(1ms));
}

}  // namespace
}  // namespace qor::platform
