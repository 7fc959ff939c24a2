// The process-wide registry of the readers served to the game's loader.
// Any thread. Requests look up and read the registered readers under `mutex`
// held shared, any number at once; only replace_readers() holds it
// exclusively. So a registered reader is used by many threads at once, and
// only through its reads that allow that (find_mod, manifest,
// read_entry_by_path).
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bundle/reader.h"

namespace qor::bundle {

class BundleStore {
 public:
  // The single store, created empty on first use, destroyed at process exit.
  static BundleStore& instance();

  BundleStore() = default;
  BundleStore(const BundleStore&) = delete;
  BundleStore& operator=(const BundleStore&) = delete;

  // The reader registered for `mod_id`, or null. REQUIRES: `mutex` held
  // (shared is enough), and held for as long as the returned reader is used.
  Reader* find_reader(std::string_view mod_id) const;

  // The served readers in registration order. REQUIRES: `mutex` held (shared
  // is enough).
  const std::vector<std::unique_ptr<Reader>>& readers() const { return readers_; }

  // Installs `readers` (opened) as the served set and destroys the previous
  // ones, all under `mutex` held exclusively: it waits for the requests
  // that are using the previous set. For an id listed more than once, the first
  // reader, and within it the first mod, serves it.
  void replace_readers(std::vector<std::unique_ptr<Reader>>&& readers);

  // Guards readers_, by_mod_ and every use of the registered readers:
  // shared for lookups and reads, exclusive for replacing the set.
  std::shared_mutex mutex;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::vector<std::unique_ptr<Reader>> readers_;  // guarded by mutex
  // mod id -> the reader in readers_ that serves it; guarded by mutex
  std::unordered_map<std::string, Reader*, TextHash, std::equal_to<>> by_mod_;
};

}  // namespace qor::bundle
