// Writing a package from a plan of mods and entry blobs. Internal to the
// package subsystem and its tools: the merge, the merge self-test and the
// package tool write every package through assemble(). One thread per plan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle/keys.h"
#include "bundle/reader.h"
#include "crypto/keys.h"
#include "platform/bytes.h"

namespace qor::bundle {

// 64 plus every blob of a package may not exceed this (4 × 4 294 967 295).
constexpr std::uint64_t MAX_PACKAGE_SIZE = 17'179'869'180;

// One blob to place, taken from `source` when set, else from `bytes`.
struct PlannedEntry {
  std::string path;
  bool is_class = false;
  std::uint64_t offset = 0;  // blob offset in `source`
  std::uint32_t size = 0;    // blob size, overhead included
  Reader* source = nullptr;  // not owned; must stay alive during assemble()
  const Bytes* bytes = nullptr;  // the whole sealed blob; not owned
};

struct PlannedMod {
  std::string id;
  std::string name;
  std::string version;
  std::string pack_sha256;
  std::vector<PlannedEntry> entries;
};

// Writes the package of `plan` into `out` (replaced): blobs copied unchanged,
// back to back from the header on, then the index sealed under a fresh nonce,
// then the container MAC. `entries_written` counts the entries placed. After
// a failure `out` is empty. REQUIRES: rng_init().
bool assemble(const std::vector<PlannedMod>& plan, const DerivedKeys& keys, Bytes& out,
              std::uint64_t& entries_written);

// A new reader over a copy of `package`, or null when it does not open.
std::unique_ptr<Reader> open_copy(ByteView package, crypto::KeyView session_key);

}  // namespace qor::bundle
