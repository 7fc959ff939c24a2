// One opened, verified package, from a byte buffer or a file, and on-demand
// decryption of its entries. Opening belongs to one thread; once opened, any
// number of threads may read entries at once: a read keeps its state on its
// own stack and reads a file source with pread(), so no call moves a shared
// file position or fills a shared buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_map>

#include "bundle/derived_keys.h"
#include "bundle/format.h"
#include "bundle/manifest.h"
#include "crypto/keys.h"
#include "platform/bytes.h"
#include "platform/unique_fd.h"

namespace qor::bundle {

class Reader {
 public:
  enum class Kind { none = 0, file = 1, memory = 2 };

  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Takes over `bytes` (unless they are shorter than a header), verifies the
  // container MAC under keys derived from `session_key`, decrypts and parses
  // the manifest. Any earlier source is released first, even when this call
  // fails; after a failure the reader is not opened and keeps the bytes
  // (when it took them) until reopened or destroyed.
  bool open_memory(Bytes&& bytes, crypto::KeyView session_key);

  // The same for the file at `path`: the MAC is verified reading the file
  // once from start to end, a piece at a time; only the manifest is kept in
  // memory. Entries are then read from the file, which stays open while the
  // reader lives: replacing or removing the path does not disturb it.
  bool open(const std::filesystem::path& path, crypto::KeyView session_key);

  // As open(), for a file already open for reading, which the reader takes
  // over; `name` names it in log lines.
  bool open_file(platform::UniqueFd file, std::string_view name, crypto::KeyView session_key);

  // Copies `length` bytes at absolute `offset` of the source to
  // `destination`. Does not look at opened(): the merge checks that itself.
  bool read_at(std::uint64_t offset, std::uint64_t length, std::uint8_t* destination) const;

  // Decrypts the entry `path` of the first mod `mod_id` into `out`. An
  // unknown mod or path returns false silently. After a failed decryption
  // `out` holds size - BLOB_OVERHEAD zeros. One hash lookup per call.
  bool read_entry_by_path(std::string_view mod_id, std::string_view path, Bytes& out) const;

  // The first mod with this id, or null. Valid until the reader is reopened.
  const Mod* find_mod(std::string_view mod_id) const;

  bool opened() const { return opened_; }
  Kind kind() const { return kind_; }
  // The length of the source in bytes: the buffer's, or the file's when it
  // was opened.
  std::uint64_t size() const { return size_; }
  const Header& header() const { return header_; }
  const Manifest& manifest() const { return manifest_; }

 private:
  // Where a mod's first occurrence sits, and its entries by path (the first
  // entry of a path wins). Keys view into manifest_, which does not change
  // while the reader is opened.
  struct ModIndex {
    std::size_t mod = 0;
    std::unordered_map<std::string_view, std::size_t> entry_by_path;
  };

  // Releases the source, the manifest and its index.
  void close();
  bool load_memory(crypto::KeyView session_key);
  bool load_file(crypto::KeyView session_key);
  bool verify_file_mac();
  bool file_mac_matches();  // verify_file_mac() without its read-ahead advice
  // The index location check, its decryption and the manifest, common to
  // both sources; `index` is the index blob once read.
  bool check_index_location();
  bool decrypt_index(ByteView index);
  void build_index();

  Kind kind_ = Kind::none;
  platform::UniqueFd file_;
  Bytes buffer_;
  std::uint64_t size_ = 0;
  Header header_;
  DerivedKeys keys_;
  Manifest manifest_;
  std::unordered_map<std::string_view, ModIndex> by_mod_;
  bool opened_ = false;
};

}  // namespace qor::bundle
