#include "crypto/random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <atomic>
#include <mutex>
#include <string_view>

#include "platform/log.h"

namespace qor::crypto {

namespace {

// Names the component and the generator with a version suffix.
constexpr std::string_view PERSONALIZATION = "rozididi-sidecar/drbg-v1";
static_assert(PERSONALIZATION.size() == 24);

mbedtls_entropy_context g_entropy;
mbedtls_ctr_drbg_context g_drbg;
std::mutex g_rng_mutex;  // guards g_entropy, g_drbg and the seeding
std::atomic<bool> g_initialized{false};

}  // namespace

bool rng_init() {
  if (g_initialized.load(std::memory_order_acquire)) return true;
  std::lock_guard lock(g_rng_mutex);
  if (g_initialized.load(std::memory_order_relaxed)) return true;

  mbedtls_entropy_init(&g_entropy);
  mbedtls_ctr_drbg_init(&g_drbg);
  const int rc = mbedtls_ctr_drbg_seed(
      &g_drbg, mbedtls_entropy_func, &g_entropy,
      reinterpret_cast<const unsigned char*>(PERSONALIZATION.data()), PERSONALIZATION.size());
  if (rc != 0) {
    platform::log_line("mbedtls_ctr_drbg_seed falló: " + platform::error_code(rc));
    mbedtls_ctr_drbg_free(&g_drbg);
    mbedtls_entropy_free(&g_entropy);
    return false;
  }
  g_initialized.store(true, std::memory_order_release);
  return true;
}

bool random_bytes(MutableByteView out) {
  if (!g_initialized.load(std::memory_order_acquire)) {
    platform::log_line("random_bytes llamado sin rng_init");
    return false;
  }
  int rc = 0;
  {
    std::lock_guard lock(g_rng_mutex);
    rc = mbedtls_ctr_drbg_random(&g_drbg, out.data(), out.size());
  }
  if (rc != 0) {
    platform::log_line("mbedtls_ctr_drbg_random falló: " + platform::error_code(rc));
    return false;
  }
  return true;
}

}  // namespace qor::crypto
