/*
 * Builds a merged modpack archive in two stages. plan_merge walks the parts in order: a part with
 * a reader contributes that pack's mods, and a part without one takes the resident mods indexed
 * under its pack_sha256. It then decides whether the resident archive already matches the plan.
 * write_merge derives the keys from the session key and hands the plan to assemble(). The
 * in-memory overload wraps the file version.
 */
#include "bundle/merge.h"

#include <algorithm>
#include <unordered_map>

#include "bundle/derived_keys.h"
#include "bundle/writer.h"
#include "crypto/random.h"
#include "platform/log.h"

namespace qor::bundle {

namespace {

// The resident archive's mods by pack_sha256, each list in manifest order,
// and which of them the plan has taken.
struct ResidentIndex {
  // Resident mods with an empty pack_sha256 are never indexed, so they can never be reused.
  std::unordered_map<std::string, std::vector<std::size_t>> by_pack;
  // This runs parallel to the resident manifest's mods. It is empty when there is no resident
  // archive.
  std::vector<bool> taken;
};

ResidentIndex index_resident(const Reader* resident) {
  ResidentIndex index;
  if (resident == nullptr) return index;
  const auto& mods = resident->manifest().mods;
  index.taken.assign(mods.size(), false);
  for (std::size_t i = 0; i < mods.size(); ++i) {
    if (!mods[i].pack_sha256.empty()) index.by_pack[mods[i].pack_sha256].push_back(i);
  }
  return index;
}

void plan_mod(std::vector<PlannedMod>& plan, const Mod& mod, const Reader* source,
              const std::string& pack_sha256) {
  // The part's pack_sha256 replaces the mod's own, so the merged archive records which pack each
  // mod came from.
  PlannedMod planned{mod.id, mod.name, mod.version, pack_sha256, {}};
  planned.entries.reserve(mod.entries.size());
  for (const Entry& entry : mod.entries) {
    // Each entry keeps its source reader, offset and size, so its blob can be copied without
    // decrypting it.
    planned.entries.push_back({entry.path, entry.is_class, entry.offset, entry.size, source, nullptr});
  }
  plan.push_back(std::move(planned));
}

bool plan_parts(const Reader* resident, const std::vector<ModpackPart>& parts, ResidentIndex& index,
                std::vector<PlannedMod>& plan, MergeOutcome& outcome) {
  for (const ModpackPart& part : parts) {
    if (part.reader != nullptr) {
      for (const Mod& mod : part.reader->manifest().mods) {
        plan_mod(plan, mod, part.reader, part.pack_sha256);
        ++outcome.mods_downloaded;
      }
      continue;
    }
    const auto found = index.by_pack.find(part.pack_sha256);
    // This stops at the first unavailable pack, leaving a partial plan and partial counters.
    if (resident == nullptr || found == index.by_pack.end()) {
      platform::log_line("merge: el paquete " + part.pack_sha256.substr(0, 12) +
                         " no esta ni bajado ni en el archivo local");
      return false;
    }
    // A pack listed twice plans its resident mods twice. resident_unchanged then fails on the
    // count.
    for (const std::size_t i : found->second) {
      plan_mod(plan, resident->manifest().mods[i], resident, part.pack_sha256);
      index.taken[i] = true;
      ++outcome.mods_reused;
    }
  }
  return true;
}

// True when nothing was downloaded and the plan takes every resident mod
// exactly once. Counting alone is not enough: a pack listed twice and another
// dropped would balance out and hide the change.
bool resident_unchanged(const Reader* resident, const ResidentIndex& index, const MergeOutcome& outcome) {
  if (resident == nullptr || outcome.mods_downloaded != 0) return false;
  if (outcome.mods_reused != resident->manifest().mods.size()) return false;
  return std::find(index.taken.begin(), index.taken.end(), false) == index.taken.end();
}

}  // namespace

bool plan_merge(const Reader* resident, const std::vector<ModpackPart>& parts, std::vector<PlannedMod>& plan,
                MergeOutcome& outcome) {
  // Reset so that the counters describe only this call.
  outcome = MergeOutcome{};
  plan.clear();
  ResidentIndex index = index_resident(resident);
  if (!plan_parts(resident, parts, index, plan, outcome)) return false;
  outcome.mods_total = plan.size();
  for (const PlannedMod& mod : plan) outcome.entries_total += mod.entries.size();
  outcome.unchanged = resident_unchanged(resident, index, outcome);
  return true;
}

bool write_merge(const std::vector<PlannedMod>& plan, crypto::KeyView session_key, PackageFile& archive,
                 MergeOutcome& outcome) {
  DerivedKeys keys;
  if (!derive_keys(session_key, keys) || !crypto::rng_init()) return false;
  std::uint64_t written = 0;
  // `written` replaces the planned entry count only after a successful write.
  if (!assemble(plan, keys, archive, written)) return false;
  outcome.entries_total = written;
  return true;
}

bool merge_modpack(const Reader* resident, const std::vector<ModpackPart>& parts,
                   crypto::KeyView session_key, PackageFile& archive, MergeOutcome& outcome) {
  std::vector<PlannedMod> plan;
  // When the plan is unchanged, nothing is written and `archive` stays empty.
  return plan_merge(resident, parts, plan, outcome) &&
         (outcome.unchanged || write_merge(plan, session_key, archive, outcome));
}

bool merge_modpack(const Reader* resident, const std::vector<ModpackPart>& parts,
                   crypto::KeyView session_key, Bytes& archive, MergeOutcome& outcome) {
  PackageFile memory;
  const bool ok = merge_modpack(resident, parts, session_key, memory, outcome);
  // On failure the partly written package is discarded rather than returned.
  archive = ok ? memory.take_bytes() : Bytes();
  return ok;
}

}  // namespace qor::bundle
