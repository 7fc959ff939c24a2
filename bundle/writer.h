// Writing a package from a plan of mods and entry blobs. Internal to the
// package subsystem: the merge and PackageBuilder (bundle/package_builder.h,
// for packages made from plain files) write every package through
// assemble(). One thread per plan; the readers it copies from are only read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bundle/derived_keys.h"
#include "bundle/package_file.h"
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
  const Reader* source = nullptr;  // not owned; must stay alive during assemble()
  const Bytes* bytes = nullptr;  // the whole sealed blob; not owned
};

struct PlannedMod {
  std::string id;
  std::string name;
  std::string version;
  std::string pack_sha256;
  std::vector<PlannedEntry> entries;
};

// Writes the package of `plan` to `out`, front to back: the header, the
// blobs copied unchanged back to back, the index sealed under a fresh nonce;
// the container MAC is computed over the bytes as they are written and put
// in place last. Blobs that lie one after another in one source are copied
// together, a piece at a time, so no blob is held whole. `entries_written`
// counts the entries placed. After a failure `out` holds part of a package.
// REQUIRES: rng_init(); `out` empty.
bool assemble(const std::vector<PlannedMod>& plan, const DerivedKeys& keys, PackageFile& out,
              std::uint64_t& entries_written);

// The same into memory: `out` is replaced, and empty after a failure.
bool assemble(const std::vector<PlannedMod>& plan, const DerivedKeys& keys, Bytes& out,
              std::uint64_t& entries_written);

// A new reader over a copy of `package`, or null when it does not open.
std::unique_ptr<Reader> open_copy(ByteView package, crypto::KeyView session_key);

}  // namespace qor::bundle
