// The package's table of contents and its JSON document. Plain values; any
// thread may use these on its own copies.
//
// Document (compact JSON, keys of every object in ascending byte order):
//   {"format":1,"mods":[{"entries":[{"is_class":true,"offset":64,"path":"a/B.class",
//     "size":40}],"id":"mod-a","name":"Mod A","pack_sha256":"…","version":"1.0"}]}
// "pack_sha256" is written only when not empty. On reading, unknown keys are
// ignored, and entries with an empty path or a zero size are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor::bundle {

struct Entry {
  std::string path;  // path inside the mod; also the additional data of its blob
  bool is_class = false;
  std::uint64_t offset = 0;  // absolute offset of the blob in its container
  std::uint32_t size = 0;    // blob size, overhead included
};

struct Mod {
  std::string id;
  std::string name;
  std::string version;
  std::string pack_sha256;  // identity of the per-mod pack it came from; empty when unknown
  std::vector<Entry> entries;
};

struct Manifest {
  std::vector<Mod> mods;
};

// The packaging rule for Entry::is_class: a path longer than six characters
// that ends in ".class".
bool is_class_path(std::string_view path);

// Fills `manifest` from the JSON text. A syntax or shape error leaves it
// unchanged; a wrongly typed element leaves the mods completed before it.
bool parse_manifest_from_json(std::string_view text, Manifest& manifest);

// Compact JSON text of `manifest`. Throws the JSON library's error only for a
// text that is not valid UTF-8.
std::string serialize_manifest_to_json(const Manifest& manifest);

}  // namespace qor::bundle
