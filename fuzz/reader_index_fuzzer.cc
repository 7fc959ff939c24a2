// A package whose index is any manifest text, sealed and signed under a fixed
// key, over a blob area of any bytes, so that entry offsets and sizes of any
// value reach the entry reads. Input: the area's length n (2 bytes,
// little-endian), n bytes of area (fewer when the input ends), the index text.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "bundle/reader.h"
#include "bundle/test_package.h"
#include "fuzz/read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qor::bundle::test::SessionKey key = qor::bundle::test::session_key(7);
  if (size < 2) return 0;
  const qor::ByteView rest(data + 2, size - 2);
  const std::size_t n = std::min<std::size_t>(data[0] | std::size_t{data[1]} << 8, rest.size());
  const qor::ByteView index = rest.subspan(n);
  const std::string_view json(reinterpret_cast<const char*>(index.data()), index.size());
  qor::bundle::Reader reader;
  if (reader.open_memory(qor::bundle::test::write_raw_package(key, rest.first(n), json), key)) {
    qor::fuzz::read_all(reader);
  }
  return 0;
}
