// Linked into the release's executables only: glibc's names for the
// functions of platform/glibc_floor.h, so that the static libgcc and
// libstdc++ bind to these definitions instead of glibc 2.35's and 2.36's.
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

#include "platform/glibc_floor.h"

extern "C" {

int _dl_find_object(void* address, dl_find_object* result) noexcept {
  return qor::platform::find_loaded_object(address, result);
}

std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  qor::platform::fill_from_kernel_random({reinterpret_cast<std::uint8_t*>(&value), sizeof value});
  return value;
}

void arc4random_buf(void* buffer, std::size_t size) noexcept {
  qor::platform::fill_from_kernel_random({static_cast<std::uint8_t*>(buffer), size});
}

std::uint32_t arc4random_uniform(std::uint32_t upper_bound) noexcept {
  if (upper_bound < 2) return 0;
  // Rejects the values below 2^32 mod upper_bound, so every result is equally likely.
  const std::uint32_t floor = -upper_bound % upper_bound;
  for (;;) {
    const std::uint32_t value = arc4random();
    if (value >= floor) return value % upper_bound;
  }
}

}  // extern "C"
