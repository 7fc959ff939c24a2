// Building a package from plain files, as the package tool, the merge
// self-test, the tests and the benchmarks do: mods are added in order, each
// file is sealed as it is added, and finish() writes the package. The
// builder owns the sealed blobs until then. One thread.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/derived_keys.h"
#include "bundle/writer.h"
#include "platform/bytes.h"

namespace qor::bundle {

class PackageBuilder {
 public:
  // REQUIRES: rng_init(); `keys` outlives the builder.
  explicit PackageBuilder(const DerivedKeys& keys) : keys_(keys) {}
  PackageBuilder(const PackageBuilder&) = delete;
  PackageBuilder& operator=(const PackageBuilder&) = delete;

  // Starts a mod; the files added next belong to it.
  void add_mod(std::string id, std::string name, std::string version, std::string pack_sha256 = "");

  // Seals `content` as the entry `path` of the last mod added. False, with a
  // log line, when the content does not fit in one entry or sealing fails.
  // REQUIRES: a mod was added.
  bool add_file(std::string_view path, ByteView content);

  // The package of every mod added so far, into `out` (replaced; empty after
  // a failure).
  bool finish(Bytes& out) const;

 private:
  const DerivedKeys& keys_;
  std::vector<PlannedMod> plan_;
  std::deque<Bytes> blobs_;  // a deque, so that the plan's pointers stay valid as it grows
};

}  // namespace qor::bundle
