// The merge input of a modpack handshake: the downloaded packs opened under
// the session key, and one merge part per offered pack. Shared by the
// production flow and the handshake test. Main thread.
#pragma once

#include <memory>
#include <vector>

#include "bundle/merge.h"
#include "bundle/reader.h"
#include "net/handshake.h"

using PackReaders = std::vector<std::unique_ptr<qor::bundle::Reader>>;

// One part per pack of `result`, in pack order, carrying its pack_sha256: a
// pack held by the local archive gets no reader; every other pack's data is
// handed over to a new reader in `readers`, which the part points at.
// Returns null when all opened, else the pack that did not (the reader has
// logged why); `parts` and `readers` are then incomplete.
const qor::net::ModpackPack* open_modpack_parts(qor::net::HandshakeResult& result,
                                                std::vector<qor::bundle::ModpackPart>& parts,
                                                PackReaders& readers);
