// The bytes of request payloads that all connections of the socket server
// may hold at once, so that many clients sending large frames together
// cannot multiply the server's memory: a frame's payload is leased before it
// is allocated and returned once the frame has been handled. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace qor::ipc {

class RequestBudget {
 public:
  // Bytes taken from the budget, returned when the lease is destroyed. The
  // budget must outlive it.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { give_back(); }

   private:
    friend class RequestBudget;
    Lease(RequestBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
    void give_back();

    RequestBudget* budget_;
    std::uint64_t bytes_;
  };

  explicit RequestBudget(std::uint64_t capacity) : capacity_(capacity) {}
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Waits until `bytes` fit and leases them. Waiters are served first come,
  // first served, so a large request is not passed over forever by smaller
  // ones. While it waits, `waited_long` runs (without the budget's lock)
  // each time `patience` passes, for the caller to make room. Nothing when
  // `bytes` exceed the capacity or the budget is closed, before or during
  // the wait.
  std::optional<Lease> acquire(std::uint64_t bytes, std::chrono::milliseconds patience,
                               const std::function<void()>& waited_long);

  // Wakes every waiter and refuses every later acquire(). Leases already
  // given out are returned as usual.
  void close();

  // The bytes leased at the moment.
  std::uint64_t leased() const;

 private:
  void release(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a lease returned, a turn passed or the budget closed
  std::uint64_t leased_ = 0;         // guarded by mutex_
  // Tickets in arrival order: only the waiter holding `serving_` may take
  // room. Guarded by mutex_.
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace qor::ipc
