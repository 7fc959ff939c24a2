// One mod of an opened package as a stored ZIP (records in
// bundle/zip_format.h), built in memory for the game's loader: the reply to
// a mod archive request. Not to be confused with a modpack's merged archive,
// which is a package. Uses the reader: the caller holds whatever lock guards
// it.
#pragma once

#include "bundle/manifest.h"
#include "bundle/reader.h"
#include "platform/bytes.h"

namespace qor::bundle {

// Writes into `out` (replaced) the ZIP of `mod`: one member per entry, in entry
// order, named by the entry's path and holding its decrypted bytes; dates are
// 1980-01-01 00:00. An entry that does not decrypt, or whose path is longer
// than a ZIP name may be, is left out silently. Every entry is decrypted once.
// REQUIRES: `mod` belongs to reader.manifest().
void build_mod_zip(const Reader& reader, const Mod& mod, Bytes& out);

}  // namespace qor::bundle
