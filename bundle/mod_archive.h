// One mod of an opened package as a stored ZIP archive (records in
// bundle/zip_format.h), built in memory for the game's loader. Uses the
// reader: the caller holds whatever lock guards it.
#pragma once

#include "bundle/manifest.h"
#include "bundle/reader.h"
#include "platform/bytes.h"

namespace qor::bundle {

// Writes into `archive` (replaced) one member per entry of `mod`, in entry
// order, named by the entry's path and holding its decrypted bytes; dates are
// 1980-01-01 00:00. An entry that does not decrypt, or whose path is longer
// than a ZIP name may be, is left out silently. Every entry is decrypted once.
// REQUIRES: `mod` belongs to reader.manifest().
void build_mod_archive(const Reader& reader, const Mod& mod, Bytes& archive);

}  // namespace qor::bundle
