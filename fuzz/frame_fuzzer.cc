// Frame parsing on arbitrary receive buffers: a frame that parses must encode
// back to the bytes it was read from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ipc/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qor::ByteView bytes(data, size);
  const qor::ipc::ParseResult result = qor::ipc::parse(bytes);
  if (result.status != qor::ipc::ParseStatus::ok) {
    if (result.consumed != 0 || !result.frame.payload.empty()) std::abort();
    return 0;
  }
  if (result.consumed > size) std::abort();
  qor::Bytes encoded;
  if (!qor::ipc::encode_frame(result.frame.type, result.frame.flags, result.frame.payload, encoded)) {
    std::abort();
  }
  const qor::ByteView original = bytes.first(static_cast<std::size_t>(result.consumed));
  if (!std::equal(encoded.begin(), encoded.end(), original.begin(), original.end())) std::abort();
  return 0;
}
