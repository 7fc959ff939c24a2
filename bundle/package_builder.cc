/*
 * Collects mods and their sealed entries into a plan, then assembles a package from it. Each
 * add_file seals the content at once into a blob kept in a deque and points the last mod's new
 * entry at that blob; finish passes the whole plan and the keys to assemble.
 */
#include "bundle/package_builder.h"

#include <cstdint>
#include <utility>

#include "bundle/blob.h"
#include "bundle/format.h"
#include "bundle/manifest.h"
#include "platform/log.h"

namespace qor::bundle {

void PackageBuilder::add_mod(std::string id, std::string name, std::string version, std::string pack_sha256) {
  plan_.push_back({std::move(id), std::move(name), std::move(version), std::move(pack_sha256), {}});
}

bool PackageBuilder::add_file(std::string_view path, ByteView content) {
  // Keeps the sealed size, content plus BLOB_OVERHEAD, within the 32-bit entry size.
  if (content.size() > UINT32_MAX - BLOB_OVERHEAD) {
    platform::log_line("entrada " + std::string(path) + " demasiado grande para un paquete");
    return false;
  }
  Bytes& blob = blobs_.emplace_back();
  if (!seal_entry(keys_, path, content, blob)) {
    // Removes the blob of a failed seal so no stored blob is left without an entry.
    blobs_.pop_back();
    return false;
  }
  // The offset is left 0; the entry refers to its blob through a pointer, which the deque keeps
  // valid as more blobs are added.
  plan_.back().entries.push_back(
      {std::string(path), is_class_path(path), 0, static_cast<std::uint32_t>(blob.size()), nullptr, &blob});
  return true;
}

bool PackageBuilder::finish(Bytes& out) const {
  // assemble reports how many bytes it wrote, but finish does not use that count.
  std::uint64_t written = 0;
  return assemble(plan_, keys_, out, written);
}

}  // namespace qor::bundle
