/*
 * Rebuilds the answer of _dl_find_object by walking the loaded objects with dl_iterate_phdr. For
 * each object, the callback visit tests whether any PT_LOAD segment contains the address; the
 * first one that does is described into the caller's result, and the walk stops. The link map,
 * which the walk does not report, is then looked up with dladdr1. fill_from_kernel_random loops
 * over getrandom until the whole span is filled.
 */
#include "platform/glibc_floor.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qor::platform {

namespace {

// Walk state passed through dl_iterate_phdr's data pointer: the address sought, where to write,
// and whether a match was written.
struct Search {
  std::uintptr_t address = 0;
  dl_find_object* result = nullptr;
  bool found = false;
};

// Which part of one object's PT_LOAD segments `address` falls in, if any.
bool object_holds(const dl_phdr_info& info, std::uintptr_t address) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info.dlpi_addr + segment.p_vaddr;
    // Subtracting before comparing avoids the overflow that start + p_memsz could reach near the
    // top of the address space.
    if (address >= start && address - start < segment.p_memsz) return true;
  }
  return false;
}

void describe(const dl_phdr_info& info, dl_find_object& result) {
  // The starting values let the first PT_LOAD segment set both bounds.
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  void* eh_frame = nullptr;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    const std::uintptr_t start = info.dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      low = std::min(low, start);
      high = std::max(high, start + segment.p_memsz);
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void*>(start);
    }
  }
  // The loader's mapping starts on a page boundary and ends where the last
  // segment does.
  const auto page = static_cast<std::uintptr_t>(::getpagesize());
  result.dlfo_flags = 0;
  // Rounds down to the page: with 4096-byte pages, a lowest segment at 0x401234 gives 0x401000.
  result.dlfo_map_start = reinterpret_cast<void*>(low & ~(page - 1));
  result.dlfo_map_end = reinterpret_cast<void*>(high);
  result.dlfo_eh_frame = eh_frame;
#if DLFO_STRUCT_HAS_EH_DBASE
  result.dlfo_eh_dbase = nullptr;
#endif
}

int visit(dl_phdr_info* info, std::size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  if (!object_holds(*info, search.address)) return 0;
  describe(*info, *search.result);
  search.found = true;
  // A nonzero return stops dl_iterate_phdr, so only the first matching object is described.
  return 1;
}

}  // namespace

int find_loaded_object(void* address, dl_find_object* result) {
  // found starts false, so a walk without a match leaves result untouched and yields -1.
  Search search{reinterpret_cast<std::uintptr_t>(address), result};
  ::dl_iterate_phdr(visit, &search);
  if (!search.found) return -1;
  // The link map is not part of dl_phdr_info; dladdr1 names it.
  Dl_info symbol{};
  link_map* map = nullptr;
  // dladdr1 returns 0 when it cannot resolve the address, and the link map is then stored as null.
  result->dlfo_link_map =
      ::dladdr1(address, &symbol, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 ? map : nullptr;
  return 0;
}

void fill_from_kernel_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // With flags 0, getrandom blocks until the kernel source is seeded and may return fewer bytes
    // than asked.
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    // A zero return or any error other than EINTR ends the process, so the function never returns
    // with a partly filled span.
    if (got <= 0) std::abort();
    // After a short read, only the unfilled remainder is requested next.
    out = out.subspan(static_cast<std::size_t>(got));
  }
}

}  // namespace qor::platform
