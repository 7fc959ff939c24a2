// Merging the per-mod packs of a modpack into one archive, copying entry
// blobs unchanged (they are bound only to their path and the session key).
// One thread per merge; the readers passed in belong to it for the duration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bundle/reader.h"
#include "crypto/keys.h"
#include "platform/bytes.h"

namespace qor::bundle {

struct ModpackPart {
  std::string pack_sha256;   // the pack's identity in the listing; written into its mods
  Reader* reader = nullptr;  // opened reader of a freshly downloaded pack; null: take
                             // the pack from the resident archive. Not owned.
};

struct MergeOutcome {
  bool unchanged = false;  // the resident archive already holds exactly this modpack
  Bytes archive;           // the new package; empty when unchanged or after a failure
  std::uint64_t mods_total = 0;
  std::uint64_t entries_total = 0;  // planned; after a write, written
  std::uint64_t mods_reused = 0;
  std::uint64_t mods_downloaded = 0;
};

// Plans the archive of `parts` in order: a part with a reader contributes
// that pack's mods, one without takes the resident mods annotated with its
// pack_sha256. When nothing was downloaded and the plan uses every resident
// mod exactly once, sets `unchanged` and writes nothing; otherwise writes
// `archive`. After a failure `archive` is empty and the counters keep what
// they had reached. `resident` may be null.
bool merge_modpack(Reader* resident, const std::vector<ModpackPart>& parts,
                   crypto::KeyView session_key, MergeOutcome& outcome);

}  // namespace qor::bundle
