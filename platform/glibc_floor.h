// What a release's statically linked libgcc and libstdc++ would otherwise take
// from glibc 2.35 and later, built on interfaces that glibc 2.34 has. The
// release's executables export these under glibc's names (glibc_floor_symbols.cc);
// every build has them, so the tests check them against glibc's own. Any
// thread may call them.
#pragma once

#include <cstdint>
#include <span>

struct dl_find_object;

namespace qor::platform {

// What glibc's _dl_find_object gives: the loaded object that holds `address`,
// its mapping and its PT_GNU_EH_FRAME segment (null when it has none), which
// is what the unwinder reads. Returns 0, or -1 with `result` untouched when
// no loaded object holds the address.
int find_loaded_object(void* address, dl_find_object* result);

// Fills `out` from the kernel's random source, waiting for it to be seeded
// and resuming after interruptions; aborts the process when the kernel has
// no such source, as arc4random must never fail.
void fill_from_kernel_random(std::span<std::uint8_t> out);

}  // namespace qor::platform
