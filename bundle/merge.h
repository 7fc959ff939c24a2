// Merging the per-mod packs of a modpack into one archive, copying entry
// blobs unchanged (they are bound only to their path and the session key)
// from the packs and the resident archive straight into the new archive's
// file. One thread per merge; the readers passed in are only read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/package_file.h"
#include "bundle/reader.h"
#include "bundle/writer.h"
#include "crypto/keys.h"
#include "platform/bytes.h"

namespace qor::bundle {

struct ModpackPart {
  std::string pack_sha256;   // the pack's identity in the listing; written into its mods
  const Reader* reader = nullptr;  // opened reader of a freshly downloaded pack; null:
                                   // take the pack from the resident archive. Not owned.
};

struct MergeOutcome {
  bool unchanged = false;  // the resident archive already holds exactly this modpack
  std::uint64_t mods_total = 0;
  std::uint64_t entries_total = 0;  // planned; after a write, written
  std::uint64_t mods_reused = 0;
  std::uint64_t mods_downloaded = 0;
};

// Plans the archive of `parts` in order: a part with a reader contributes
// that pack's mods, one without takes the resident mods annotated with its
// pack_sha256. When nothing was downloaded and the plan uses every resident
// mod exactly once, sets `unchanged` and writes nothing; otherwise writes
// the new archive to `archive` (see assemble() in bundle/writer.h). After a
// failure `archive` holds part of a package, for the caller to discard, and
// the counters keep what they had reached. `resident` may be null.
// REQUIRES: `archive` empty.
bool merge_modpack(const Reader* resident, const std::vector<ModpackPart>& parts,
                   crypto::KeyView session_key, PackageFile& archive, MergeOutcome& outcome);

// merge_modpack in two steps, for a caller that makes the archive's file only
// when there is something to write. plan_merge() fills `plan` and the
// outcome's counts and `unchanged`; false (logged) when a part is neither
// downloaded nor resident. write_merge() writes the plan as merge_modpack
// does; the readers planned from must still be open.
bool plan_merge(const Reader* resident, const std::vector<ModpackPart>& parts, std::vector<PlannedMod>& plan,
                MergeOutcome& outcome);
bool write_merge(const std::vector<PlannedMod>& plan, crypto::KeyView session_key, PackageFile& archive,
                 MergeOutcome& outcome);

// The same into memory: `archive` is replaced, and empty when unchanged or
// after a failure.
bool merge_modpack(const Reader* resident, const std::vector<ModpackPart>& parts,
                   crypto::KeyView session_key, Bytes& archive, MergeOutcome& outcome);

}  // namespace qor::bundle
