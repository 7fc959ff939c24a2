#include "bundle/writer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "bundle/blob.h"
#include "bundle/format.h"
#include "bundle/manifest.h"
#include "crypto/random.h"
#include "platform/log.h"

namespace qor::bundle {

namespace {

using platform::log_line;

// Room for the index beyond the blobs, so appending it does not reallocate
// (and copy) a large archive: 64 KiB, and for every mod and entry its texts
// plus the most that its JSON keys and numbers take.
constexpr std::size_t INDEX_ROOM = 65'536;
constexpr std::size_t JSON_PER_RECORD = 96;

std::uint64_t planned_size(const std::vector<PlannedMod>& plan) {
  std::uint64_t total = HEADER_SIZE;
  for (const PlannedMod& mod : plan) {
    for (const PlannedEntry& entry : mod.entries) total += entry.size;
  }
  return total;
}

std::uint64_t index_room(const std::vector<PlannedMod>& plan) {
  std::uint64_t room = INDEX_ROOM + BLOB_OVERHEAD;
  for (const PlannedMod& mod : plan) {
    room += JSON_PER_RECORD + mod.id.size() + mod.name.size() + mod.version.size() + mod.pack_sha256.size();
    for (const PlannedEntry& entry : mod.entries) room += JSON_PER_RECORD + entry.path.size();
  }
  return room;
}

// Appends the blob of `entry` to `out`; logs and fails when it has no usable
// origin.
bool place_blob(const std::string& mod_id, const PlannedEntry& entry, Bytes& out) {
  const std::size_t at = out.size();
  out.resize(at + entry.size);
  if (entry.source != nullptr) {
    if (entry.source->opened() && entry.size >= BLOB_OVERHEAD &&
        entry.source->read_at(entry.offset, entry.size, out.data() + at)) {
      return true;
    }
    log_line("merge: no se pudo leer el blob de " + mod_id + " :: " + entry.path);
    return false;
  }
  if (entry.bytes != nullptr && entry.bytes->size() == entry.size) {
    std::copy(entry.bytes->begin(), entry.bytes->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  log_line("merge: entry sin origen: " + mod_id + " :: " + entry.path);
  return false;
}

bool place_mods(const std::vector<PlannedMod>& plan, Bytes& out, Manifest& manifest,
                std::uint64_t& entries_written) {
  for (const PlannedMod& planned : plan) {
    Mod mod{planned.id, planned.name, planned.version, planned.pack_sha256, {}};
    mod.entries.reserve(planned.entries.size());
    for (const PlannedEntry& entry : planned.entries) {
      const std::uint64_t offset = out.size();
      if (!place_blob(planned.id, entry, out)) return false;
      mod.entries.push_back({entry.path, entry.is_class, offset, entry.size});
      ++entries_written;
    }
    manifest.mods.push_back(std::move(mod));
  }
  return true;
}

// Appends the sealed index and completes the header and the MAC.
bool seal_index(const Manifest& manifest, const DerivedKeys& keys, Bytes& out) {
  const std::string json = serialize_manifest_to_json(manifest);
  if (json.size() > std::numeric_limits<std::uint32_t>::max() - BLOB_OVERHEAD) {
    log_line("merge: el modpack es demasiado grande");
    return false;
  }
  std::array<std::uint8_t, crypto::NONCE_SIZE> nonce{};
  if (!crypto::random_bytes(nonce)) {
    log_line("merge: random nonce fallo");
    return false;
  }
  Header header;
  header.index_offset = out.size();
  header.index_size = static_cast<std::uint32_t>(json.size() + BLOB_OVERHEAD);
  if (!seal_blob(keys.aes_key, nonce, MAGIC, as_bytes(json), out)) {
    log_line("merge: cifrar el indice fallo");
    return false;
  }
  write_header(header, out);
  if (!sign_container(keys.hmac_key, out)) {
    log_line("merge: hmac_sha256 fallo");
    return false;
  }
  return true;
}

}  // namespace

bool assemble(const std::vector<PlannedMod>& plan, const DerivedKeys& keys, Bytes& out,
              std::uint64_t& entries_written) {
  entries_written = 0;
  const std::uint64_t total = planned_size(plan);
  if (total > MAX_PACKAGE_SIZE) {
    log_line("merge: el modpack es demasiado grande");
    Bytes().swap(out);
    return false;
  }
  out.clear();
  out.reserve(total + index_room(plan));
  out.resize(HEADER_SIZE);
  Manifest manifest;
  if (!place_mods(plan, out, manifest, entries_written) || !seal_index(manifest, keys, out)) {
    Bytes().swap(out);
    return false;
  }
  return true;
}

std::unique_ptr<Reader> open_copy(ByteView package, crypto::KeyView session_key) {
  auto reader = std::make_unique<Reader>();
  if (!reader->open_memory(Bytes(package.begin(), package.end()), session_key)) return nullptr;
  return reader;
}

}  // namespace qor::bundle
