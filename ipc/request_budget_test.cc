/*
 * Tests RequestBudget alone: leasing and returning bytes through moves and destruction, first-come
 * order among waiters, the waited_long callback repeating until room appears, and close() waking
 * and refusing. Waits run on async threads so a test can watch them block.
 */
#include "ipc/request_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace qor::ipc {
namespace {

using namespace std::chrono_literals;
using Lease = RequestBudget::Lease;

const std::function<void()> NOTHING = [] {};

// acquire() on a thread of its own, so that a test can watch it wait.
std::future<std::optional<Lease>> acquire_later(RequestBudget& budget, std::uint64_t bytes,
                                                const std::function<void()>& waited_long = NOTHING) {
  // The budget is captured by reference and must outlive the future; patience is 10 ms, so
  // waited_long runs often.
  return std::async(std::launch::async, [&budget, bytes, waited_long] { return budget.acquire(bytes, 10ms, waited_long); });
}

bool still_waiting(const std::future<std::optional<Lease>>& waiter) {
  // A waiter still pending after 100 ms is taken to be blocked.
  return waiter.wait_for(100ms) == std::future_status::timeout;
}

TEST(RequestBudget, LeasesWhatFitsAndTakesItBackWithTheLease) {
  RequestBudget budget(100);
  {
    auto first = budget.acquire(60, 10ms, NOTHING);
    ASSERT_TRUE(first.has_value());
    auto second = budget.acquire(40, 10ms, NOTHING);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(budget.leased(), 100u);
    Lease moved = std::move(*second);
    *first = std::move(moved);  // the 60 go back, the 40 stay with `first`
    EXPECT_EQ(budget.leased(), 40u);
  }
  EXPECT_EQ(budget.leased(), 0u);
  // Leasing more than the capacity fails at once, without waiting.
  EXPECT_FALSE(budget.acquire(101, 10ms, NOTHING).has_value()) << "more than the whole budget never fits";
  EXPECT_EQ(budget.leased(), 0u);
}

TEST(RequestBudget, WaitersAreServedInOrderOfArrival) {
  RequestBudget budget(10);
  auto holder = budget.acquire(8, 10ms, NOTHING);
  auto large = acquire_later(budget, 5);
  ASSERT_TRUE(still_waiting(large));
  auto small = acquire_later(budget, 2);
  EXPECT_TRUE(still_waiting(small)) << "2 bytes fit, but the earlier waiter comes first";
  holder.reset();
  auto large_lease = large.get();
  ASSERT_TRUE(large_lease.has_value());
  auto small_lease = small.get();
  ASSERT_TRUE(small_lease.has_value());
  // The leases of 5 and 2 bytes both stay held, 7 bytes in all.
  EXPECT_EQ(budget.leased(), 7u);
}

TEST(RequestBudget, AWaiterAsksForRoomUntilItGetsIt) {
  RequestBudget budget(10);
  std::optional<Lease> holder = budget.acquire(10, 10ms, NOTHING);
  std::atomic<int> asked{0};
  auto waiter = acquire_later(budget, 1, [&] {
    // The holder is reset from inside waited_long on its third call, which works because the
    // callback runs without the budget's lock.
    if (++asked == 3) holder.reset();
  });
  ASSERT_TRUE(waiter.get().has_value());
  // The waiter asks for room exactly three times, then gets it.
  EXPECT_EQ(asked.load(), 3);
}

TEST(RequestBudget, CloseWakesEveryWaiterAndRefusesLaterLeases) {
  RequestBudget budget(10);
  auto holder = budget.acquire(10, 10ms, NOTHING);
  std::vector<std::future<std::optional<Lease>>> waiters;
  for (int i = 0; i < 4; ++i) waiters.push_back(acquire_later(budget, 1));
  EXPECT_TRUE(still_waiting(waiters.back()));
  budget.close();
  for (auto& waiter : waiters) EXPECT_FALSE(waiter.get().has_value());
  // Once the budget is closed, even a request for 0 bytes is refused.
  EXPECT_FALSE(budget.acquire(0, 10ms, NOTHING).has_value());
  holder.reset();
  // A lease given out before close() is still returned when destroyed.
  EXPECT_EQ(budget.leased(), 0u);
}

}  // namespace
}  // namespace qor::ipc
