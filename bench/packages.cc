#include "bench/packages.h"

#include <cstdio>
#include <cstdlib>

#include "bundle/blob.h"
#include "bundle/manifest.h"
#include "bundle/writer.h"
#include "crypto/random.h"

namespace qor::bench {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::exit(1);
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return bytes;
}

}  // namespace

const crypto::SessionKey& session_key() {
  static const auto key = [] {
    crypto::SessionKey key;
    for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(7 * i + 3);
    return key;
  }();
  return key;
}

const bundle::DerivedKeys& derived_keys() {
  static const bundle::DerivedKeys keys = [] {
    bundle::DerivedKeys derived;
    if (!bundle::derive_keys(session_key(), derived)) die("derive_keys failed");
    return derived;
  }();
  return keys;
}

Bytes write_package(const std::vector<BenchMod>& mods) {
  if (!crypto::rng_init()) die("rng_init failed");
  std::vector<std::vector<Bytes>> blobs;
  blobs.reserve(mods.size());  // planned entries point into it
  std::vector<bundle::PlannedMod> plan;
  for (const BenchMod& mod : mods) {
    std::vector<Bytes>& sealed = blobs.emplace_back(mod.paths.size());
    bundle::PlannedMod planned{mod.id, mod.id, "1.0", "", {}};
    for (std::size_t i = 0; i < mod.paths.size(); ++i) {
      if (!bundle::seal_entry(derived_keys(), mod.paths[i], pattern(mod.sizes[i]), sealed[i])) {
        die("seal_entry failed");
      }
      planned.entries.push_back({mod.paths[i], bundle::is_class_path(mod.paths[i]), 0,
                                 static_cast<std::uint32_t>(sealed[i].size()), nullptr, &sealed[i]});
    }
    plan.push_back(std::move(planned));
  }
  Bytes out;
  std::uint64_t written = 0;
  if (!bundle::assemble(plan, derived_keys(), out, written)) die("assemble failed");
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
