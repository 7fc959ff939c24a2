/*
 * One mutex and an atomic flag guard the backend's generator: rng_init seeds it once under the
 * lock, and random_bytes draws under that same lock only after the flag is set.
 */
#include "crypto/random.h"

#include <atomic>
#include <mutex>

#include "crypto/backend.h"
#include "platform/log.h"

namespace qor::crypto {

namespace {

std::mutex g_rng_mutex;  // guards the backend's generator and the seeding
std::atomic<bool> g_initialized{false};

}  // namespace

bool rng_init() {
  if (g_initialized.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(g_rng_mutex);
  // Rechecked under the lock, since another thread may have finished seeding while this one
  // waited.
  if (g_initialized.load(std::memory_order_relaxed)) return true;
  if (!seed_generator()) return false;
  g_initialized.store(true, std::memory_order_release);
  return true;
}

bool random_bytes(MutableByteView out) {
  if (!g_initialized.load(std::memory_order_acquire)) {
    platform::log_line("random_bytes llamado sin rng_init");
    return false;
  }
  std::lock_guard lock(g_rng_mutex);
  return draw_from_generator(out);
}

}  // namespace qor::crypto
