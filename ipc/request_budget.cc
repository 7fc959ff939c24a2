/*
 * Counts how many request bytes are leased, under one mutex and condition variable. acquire hands
 * out tickets so waiters get room strictly in arrival order, and close() turns every wait into a
 * refusal. A Lease returns its bytes through release() when it is destroyed or overwritten.
 */
#include "ipc/request_budget.h"

namespace qor::ipc {

RequestBudget::Lease& RequestBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
  }
  return *this;
}

void RequestBudget::Lease::give_back() {
  // exchange clears budget_ before release runs, so a moved-from or already returned lease gives
  // nothing back twice.
  if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(bytes_);
}

std::optional<RequestBudget::Lease> RequestBudget::acquire(std::uint64_t bytes, std::chrono::milliseconds patience,
                                                           const std::function<void()>& waited_long) {
  std::unique_lock lock(mutex_);
  if (closed_ || bytes > capacity_) return std::nullopt;
  const std::uint64_t ticket = next_ticket_++;
  // A waiter may proceed only while it holds the current ticket and its bytes fit in what is left;
  // closing lets every waiter proceed.
  const auto my_turn = [&] { return closed_ || (ticket == serving_ && capacity_ - leased_ >= bytes); };
  while (!changed_.wait_for(lock, patience, my_turn)) {
    lock.unlock();
    // Runs with the lock released, so waited_long can itself free leases without deadlocking.
    waited_long();
    lock.lock();
  }
  if (closed_) return std::nullopt;
  leased_ += bytes;
  ++serving_;
  changed_.notify_all();  // the next ticket may fit in what is left
  return Lease(*this, bytes);
}

void RequestBudget::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::uint64_t RequestBudget::leased() const {
  std::lock_guard lock(mutex_);
  return leased_;
}

void RequestBudget::release(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  leased_ -= bytes;
  changed_.notify_all();
}

}  // namespace qor::ipc
