#include "bundle/writer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "bundle/blob.h"
#include "bundle/format.h"
#include "bundle/manifest.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "platform/log.h"
#include "platform/stop.h"

namespace qor::bundle {

namespace {

using platform::log_line;

// How much of a source is read at a time while blobs are copied.
constexpr std::size_t COPY_PIECE = std::size_t{1} << 20;

std::uint64_t planned_size(const std::vector<PlannedMod>& plan) {
  std::uint64_t total = HEADER_SIZE;
  for (const PlannedMod& mod : plan) {
    for (const PlannedEntry& entry : mod.entries) total += entry.size;
  }
  return total;
}

// True when the blob of `entry` can be copied: from an opened source that
// holds it, or from bytes of exactly its size. Logs the reason otherwise.
bool has_origin(const std::string& mod_id, const PlannedEntry& entry) {
  if (entry.source != nullptr) {
    const std::uint64_t size = entry.source->size();
    if (entry.source->opened() && entry.size >= BLOB_OVERHEAD && entry.offset <= size &&
        size - entry.offset >= entry.size) {
      return true;
    }
    log_line("merge: no se pudo leer el blob de " + mod_id + " :: " + entry.path);
    return false;
  }
  if (entry.bytes != nullptr && entry.bytes->size() == entry.size) return true;
  log_line("merge: entry sin origen: " + mod_id + " :: " + entry.path);
  return false;
}

// The manifest of the new package: every planned mod with its entries at the
// offsets they take, blobs back to back from the header on. False (logged)
// when an entry has no usable origin.
bool lay_out(const std::vector<PlannedMod>& plan, Manifest& manifest) {
  std::uint64_t offset = HEADER_SIZE;
  for (const PlannedMod& planned : plan) {
    Mod mod{planned.id, planned.name, planned.version, planned.pack_sha256, {}};
    mod.entries.reserve(planned.entries.size());
    for (const PlannedEntry& entry : planned.entries) {
      if (!has_origin(planned.id, entry)) return false;
      mod.entries.push_back({entry.path, entry.is_class, offset, entry.size});
      offset += entry.size;
    }
    manifest.mods.push_back(std::move(mod));
  }
  return true;
}

// The index blob: the manifest sealed under a fresh nonce with MAGIC.
bool seal_index(const Manifest& manifest, const DerivedKeys& keys, Bytes& index) {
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
  if (!seal_blob(keys.aes_key, nonce, MAGIC, as_bytes(json), index)) {
    log_line("merge: cifrar el indice fallo");
    return false;
  }
  return true;
}

// Appends bytes to the package and to its MAC at once, and copies runs of
// blobs that lie back to back in one source.
class Copier {
 public:
  Copier(const DerivedKeys& keys, PackageFile& out) : mac_(keys.hmac_key), out_(out) {}

  bool put(ByteView bytes) { return mac_.update(bytes) && out_.append(bytes); }

  // Copies the blob of `entry`, joining it to the run under way when it
  // follows on in the same source.
  bool copy(const std::string& mod_id, const PlannedEntry& entry) {
    if (entry.source == nullptr) return flush() && put(*entry.bytes);
    if (entry.source == run_.source && run_.offset + run_.length == entry.offset) {
      run_.length += entry.size;
      return true;
    }
    if (!flush()) return false;
    run_ = {entry.source, entry.offset, entry.size, &mod_id, &entry.path};
    return true;
  }

  // Copies the run under way, a piece at a time; a stop request ends it.
  bool flush() {
    if (run_.source == nullptr) return true;
    if (piece_.empty()) piece_.resize(COPY_PIECE);
    for (std::uint64_t done = 0; done < run_.length;) {
      if (platform::stop_requested()) {
        log_line("merge: interrumpida, el proceso se está deteniendo");
        return false;
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), run_.length - done));
      if (!run_.source->read_at(run_.offset + done, n, piece_.data())) {
        log_line("merge: no se pudo leer el blob de " + *run_.mod_id + " :: " + *run_.path);
        return false;
      }
      if (!put(ByteView(piece_).first(n))) return false;
      done += n;
    }
    run_ = Run{};
    return true;
  }

  // The MAC of everything put, written into the header's field.
  bool sign() {
    crypto::Digest mac{};
    if (!mac_.finish(mac)) {
      log_line("merge: hmac_sha256 fallo");
      return false;
    }
    return out_.write_at(HMAC_OFFSET, mac);
  }

 private:
  struct Run {
    const Reader* source = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    const std::string* mod_id = nullptr;  // the run's first entry, for the log line
    const std::string* path = nullptr;
  };

  crypto::HmacStream mac_;
  PackageFile& out_;
  Run run_;
  Bytes piece_;
};

bool place_blobs(const std::vector<PlannedMod>& plan, Copier& copier, std::uint64_t& entries_written) {
  for (const PlannedMod& mod : plan) {
    for (const PlannedEntry& entry : mod.entries) {
      if (!copier.copy(mod.id, entry)) return false;
      ++entries_written;
    }
  }
  return copier.flush();
}

}  // namespace

bool assemble(const std::vector<PlannedMod>& plan, const DerivedKeys& keys, PackageFile& out,
              std::uint64_t& entries_written) {
  entries_written = 0;
  const std::uint64_t total = planned_size(plan);
  if (total > MAX_PACKAGE_SIZE) {
    log_line("merge: el modpack es demasiado grande");
    return false;
  }
  Manifest manifest;
  Bytes index;
  if (!lay_out(plan, manifest) || !seal_index(manifest, keys, index)) return false;
  Header header;
  header.index_offset = total;
  header.index_size = static_cast<std::uint32_t>(index.size());
  std::array<std::uint8_t, HEADER_SIZE> head{};
  write_header(header, head);
  out.reserve(total + index.size());
  Copier copier(keys, out);
  return copier.put(head) && place_blobs(plan, copier, entries_written) && copier.put(index) && copier.sign();
}

bool assemble(const std::vector<PlannedMod>& plan, const DerivedKeys& keys, Bytes& out,
              std::uint64_t& entries_written) {
  PackageFile memory;
  const bool ok = assemble(plan, keys, memory, entries_written);
  out = ok ? memory.take_bytes() : Bytes();
  return ok;
}

std::unique_ptr<Reader> open_copy(ByteView package, crypto::KeyView session_key) {
  auto reader = std::make_unique<Reader>();
  if (!reader->open_memory(Bytes(package.begin(), package.end()), session_key)) return nullptr;
  return reader;
}

}  // namespace qor::bundle
