// Opening a package from memory under a fixed key. The bytes are opened as
// they are (random bytes stop at the header or the MAC), then once more with
// the MAC recomputed, so that mutations of a valid package reach the index
// location checks, the index decryption and the entry reads.
#include <cstdint>

#include "bundle/reader.h"
#include "bundle/test_package.h"
#include "fuzz/read_all.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const qor::bundle::test::SessionKey key = qor::bundle::test::session_key(7);
  qor::bundle::Reader reader;
  if (reader.open_memory(qor::Bytes(data, data + size), key)) qor::fuzz::read_all(reader);
  qor::Bytes resigned(data, data + size);
  if (resigned.size() < qor::bundle::HEADER_SIZE || !qor::bundle::test::resign(key, resigned)) return 0;
  if (reader.open_memory(std::move(resigned), key)) qor::fuzz::read_all(reader);
  return 0;
}
