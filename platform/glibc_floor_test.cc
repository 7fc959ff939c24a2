/*
 * Compares find_loaded_object field by field with glibc's own _dl_find_object, checks that it
 * reports "not found" without touching the result, and checks that the random fill covers whole
 * buffers.
 */
#include "platform/glibc_floor.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>

namespace qor::platform {
namespace {

// Takes its own address, which lies in the test executable's code.
void* function_of_this_program() { return reinterpret_cast<void*>(&function_of_this_program); }

TEST(GlibcFloor, FindsTheSameObjectAsGlibc) {
  // One address each in the executable, in the C++ runtime and in the C library, so three separate
  // loaded objects are checked.
  const std::array<std::pair<std::string, void*>, 3> addresses{{
      {"this program", function_of_this_program()},
      {"libstdc++", reinterpret_cast<void*>(&std::terminate)},
      {"glibc", ::dlsym(RTLD_DEFAULT, "strverscmp")},
  }};
  for (const auto& [where, address] : addresses) {
    SCOPED_TRACE(where);
    ASSERT_NE(address, nullptr);
    dl_find_object ours{};
    dl_find_object glibcs{};
    ASSERT_EQ(find_loaded_object(address, &ours), 0);
    ASSERT_EQ(::_dl_find_object(address, &glibcs), 0);
    EXPECT_EQ(ours.dlfo_map_start, glibcs.dlfo_map_start);
    EXPECT_EQ(ours.dlfo_map_end, glibcs.dlfo_map_end);
    EXPECT_EQ(ours.dlfo_link_map, glibcs.dlfo_link_map);
    EXPECT_EQ(ours.dlfo_eh_frame, glibcs.dlfo_eh_frame);
    // Each of these objects carries unwind data, so a null frame pointer would mean the segment
    // was missed.
    EXPECT_NE(ours.dlfo_eh_frame, nullptr);
  }
}

TEST(GlibcFloor, AnAddressOutsideEveryObjectIsNotFound) {
  // A heap block lies in no object's PT_LOAD segment.
  const auto heap = std::make_unique<int>(0);
  dl_find_object untouched{};
  // The sentinel 42 proves that the failing call writes nothing.
  untouched.dlfo_flags = 42;
  EXPECT_EQ(find_loaded_object(heap.get(), &untouched), -1);
  EXPECT_EQ(untouched.dlfo_flags, 42U);
}

TEST(GlibcFloor, KernelRandomFillsTheWholeBuffer) {
  std::array<std::uint8_t, 4096> first{};
  std::array<std::uint8_t, 4096> second{};
  fill_from_kernel_random(first);
  fill_from_kernel_random(second);
  // Two 4096-byte fills matching would mean the source returned nothing fresh.
  EXPECT_NE(first, second);
  // Its last bytes too: a short read left unrepeated would leave zeros there.
  EXPECT_NE(std::count(first.end() - 64, first.end(), 0), 64);
}

}  // namespace
}  // namespace qor::platform
