// Packages for the benchmarks, written with the package writer under a
// fixed session key. One thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bundle/derived_keys.h"
#include "crypto/keys.h"
#include "platform/bytes.h"

namespace qor::bench {

struct BenchMod {
  std::string id;
  std::vector<std::string> paths;
  std::vector<std::size_t> sizes;  // plaintext size of each path's entry
};

// The fixed session key of every benchmark package.
const crypto::SessionKey& session_key();

// The keys derived from session_key(); exits on failure.
const bundle::DerivedKeys& derived_keys();

// A package of `mods`, entries filled with a repeating pattern; exits when it
// cannot be written.
Bytes write_package(const std::vector<BenchMod>& mods);

// A mod `id` of `count` entries "org/bench/<id>/C<n>.class" of `size` bytes each.
BenchMod uniform_mod(const std::string& id, std::size_t count, std::size_t size);

}  // namespace qor::bench
