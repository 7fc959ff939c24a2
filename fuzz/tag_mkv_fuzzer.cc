// tag_mkv on any recording bytes, and again on its tagged copy.
#include <cstdint>

#include "capture/mkv.h"
#include "fuzz/recording.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qor::fuzz::tag_twice(qor::capture::tag_mkv, data, size);
}
