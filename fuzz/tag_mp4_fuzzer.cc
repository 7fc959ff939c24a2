// tag_mp4 on any recording bytes, and again on its tagged copy.
#include <cstdint>

#include "capture/mp4.h"
#include "fuzz/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qor::fuzz::tag_twice(qor::capture::tag_mp4, data, size);
}
