// Shared by the package targets: everything a served reader is asked for.
#pragma once

#include "bundle/mod_zip.h"
#include "bundle/reader.h"

namespace qor::fuzz {

// Decrypts every entry of every mod, and builds every mod's archive.
inline void read_all(bundle::Reader& reader) {
  Bytes out;
  for (const bundle::Mod& mod : reader.manifest().mods) {
    for (const bundle::Entry& entry : mod.entries) reader.read_entry_by_path(mod.id, entry.path, out);
    bundle::build_mod_zip(reader, mod, out);
  }
}

}  // namespace qor::fuzz
