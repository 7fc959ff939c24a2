/*
 * Builds benchmark packages from plain descriptions of mods. uniform_mod lists the entry paths and
 * sizes, and write_package seals each entry's patterned bytes with keys derived once from a fixed
 * session key, then returns the finished package bytes. Any failure ends the process through die
 * rather than returning an error.
 */
#include "bench/packages.h"

#include <cstdio>
#include <cstdlib>

#include "bundle/package_builder.h"
#include "crypto/random.h"

namespace qor::bench {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::exit(1);
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  // Byte i is the low 8 bits of i*131 + i/512: i = 1 gives 131, and i = 512 gives 67072 + 1, whose
  // low byte is 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return bytes;
}

}  // namespace

const crypto::SessionKey& session_key() {
  static const auto key = [] {
    crypto::SessionKey made;
    for (std::size_t i = 0; i < made.bytes.size(); ++i) made.bytes[i] = static_cast<std::uint8_t>(7 * i + 3);
    return made;
  }();
  return key;
}

const bundle::DerivedKeys& derived_keys() {
  static const bundle::DerivedKeys keys = [] {
    bundle::DerivedKeys derived;
    // Derived on the first call only, and reused for the rest of the process.
    if (!bundle::derive_keys(session_key(), derived)) die("derive_keys failed");
    return derived;
  }();
  return keys;
}

Bytes write_package(const std::vector<BenchMod>& mods) {
  if (!crypto::rng_init()) die("rng_init failed");
  bundle::PackageBuilder builder(derived_keys());
  for (const BenchMod& mod : mods) {
    builder.add_mod(mod.id, mod.id, "1.0");
    for (std::size_t i = 0; i < mod.paths.size(); ++i) {
      // sizes is read at the same index as paths, so it needs at least as many elements.
      if (!builder.add_file(mod.paths[i], pattern(mod.sizes[i]))) die("sealing an entry failed");
    }
  }
  Bytes out;
  if (!builder.finish(out)) die("writing the package failed");
  return out;
}

BenchMod uniform_mod(const std::string& id, std::size_t count, std::size_t size) {
  BenchMod mod{id, {}, {}};
  for (std::size_t i = 0; i < count; ++i) {
    mod.paths.push_back("org/bench/" + id + "/C" + std::to_string(i) + ".class");
    mod.sizes.push_back(size);
  }
  return mod;
}

}  // namespace qor::bench
