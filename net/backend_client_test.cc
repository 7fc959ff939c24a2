/*
 * Checks ProgressThrottle against the real steady clock, so the test sleeps instead of faking
 * time.
 */
#include "net/backend_client.h"

#include <gtest/gtest.h>

#include <thread>

namespace qor::net {
namespace {

using Report = ProgressThrottle::Report;

TEST(ProgressThrottle, LetsTheFirstAndTheAlwaysReportsThroughAndThenOnePerSecond) {
  ProgressThrottle throttle;
  EXPECT_TRUE(throttle.let_through(Report::throttled));
  EXPECT_FALSE(throttle.let_through(Report::throttled));
  EXPECT_TRUE(throttle.let_through(Report::always));
  EXPECT_FALSE(throttle.let_through(Report::throttled));  // the always report counts as the last one
  // 1050 ms leaves 50 ms of margin past the interval for scheduling delays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_TRUE(throttle.let_through(Report::throttled));
  EXPECT_FALSE(throttle.let_through(Report::throttled));
}

}  // namespace
}  // namespace qor::net
