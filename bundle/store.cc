#include "bundle/store.h"

#include <mutex>

namespace qor::bundle {

BundleStore& BundleStore::instance() {
  static BundleStore store;
  return store;
}

Reader* BundleStore::find_reader(std::string_view mod_id) const {
  const auto found = by_mod_.find(mod_id);
  return found == by_mod_.end() ? nullptr : found->second;
}

void BundleStore::replace_readers(std::vector<std::unique_ptr<Reader>>&& readers) {
  std::lock_guard lock(mutex);
  // No request can be using the previous readers: every use holds the mutex
  // shared, and this holds it exclusively.
  readers_ = std::move(readers);
  by_mod_.clear();
  for (const auto& reader : readers_) {
    for (const Mod& mod : reader->manifest().mods) by_mod_.try_emplace(mod.id, reader.get());
  }
}

}  // namespace qor::bundle
