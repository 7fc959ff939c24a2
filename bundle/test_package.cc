/*
 * Builds packages for tests. The key comes from a seed, write_package() goes through derive_keys()
 * and PackageBuilder, write_raw_package() lays out the header, a verbatim blob area and a sealed
 * index by hand, and resign() recomputes the container MAC after a test edits bytes.
 */
#include "bundle/test_package.h"

#include <algorithm>

#include "bundle/blob.h"
#include "bundle/derived_keys.h"
#include "bundle/format.h"
#include "bundle/package_builder.h"
#include "crypto/random.h"

namespace qor::bundle::test {

SessionKey session_key(std::uint8_t seed) {
  SessionKey key;
  // Byte i is seed × 31 + i truncated to 8 bits; with seed 1 the bytes run 31, 32, 33 and wrap to
  // 0 at i = 225.
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return key;
}

Bytes write_package(const SessionKey& key, const std::vector<TestMod>& mods) {
  DerivedKeys keys;
  // The random generator must be ready before building, because assemble() needs it for the index
  // nonce.
  if (!crypto::rng_init() || !derive_keys(key, keys)) return {};
  PackageBuilder builder(keys);
  for (const TestMod& mod : mods) {
    // The mod id doubles as its name.
    builder.add_mod(mod.id, mod.id, mod.version, mod.pack_sha256);
    for (const TestFile& file : mod.files) {
      if (!builder.add_file(file.path, as_bytes(file.content))) return {};
    }
  }
  Bytes out;
  builder.finish(out);
  return out;
}

Bytes write_raw_package(const SessionKey& key, ByteView area, std::string_view index_json) {
  DerivedKeys keys;
  if (!derive_keys(key, keys)) return {};
  // Header space is zeroed and filled in only after the index is sealed.
  Bytes package(HEADER_SIZE + area.size(), 0);
  std::copy(area.begin(), area.end(), package.begin() + HEADER_SIZE);
  Header header;
  header.index_offset = package.size();
  // For the index text "{}" this is 2 + BLOB_OVERHEAD.
  header.index_size = static_cast<std::uint32_t>(index_json.size() + BLOB_OVERHEAD);
  // A fixed nonce (unlisted bytes are zero) makes the output the same on every call.
  const std::array<std::uint8_t, crypto::NONCE_SIZE> nonce{9, 8, 7};
  if (!seal_blob(keys.aes_key, nonce, MAGIC, as_bytes(index_json), package)) return {};
  write_header(header, package);
  // Signing comes last, after the header is written.
  if (!sign_container(keys.hmac_key, package)) return {};
  return package;
}

bool resign(const SessionKey& key, Bytes& package) {
  DerivedKeys keys;
  return derive_keys(key, keys) && sign_container(keys.hmac_key, package);
}

}  // namespace qor::bundle::test
