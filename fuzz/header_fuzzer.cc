// Package header decoding on arbitrary bytes: a header that decodes must
// encode back to the same first 60 bytes (the reserved field is not kept).
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "bundle/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qor::ByteView bytes(data, size);
  qor::bundle::Header header;
  if (!qor::bundle::Header::from_bytes(bytes, header)) return 0;
  qor::Bytes encoded(qor::bundle::HEADER_SIZE);
  qor::bundle::write_header(header, encoded);
  if (!std::equal(encoded.begin(), encoded.begin() + qor::bundle::RESERVED_OFFSET, bytes.begin())) {
    std::abort();
  }
  return 0;
}
