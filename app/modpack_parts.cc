#include "app/modpack_parts.h"

#include <utility>

const qor::net::ModpackPack* open_modpack_parts(qor::net::HandshakeResult& result,
                                                std::vector<qor::bundle::ModpackPart>& parts,
                                                PackReaders& readers) {
  parts.reserve(result.packs.size());
  for (qor::net::ModpackPack& pack : result.packs) {
    qor::bundle::ModpackPart part{pack.pack_sha256, nullptr};
    if (!pack.in_archive) {
      auto reader = std::make_unique<qor::bundle::Reader>();
      // The reader takes the bytes over: each pack stays in memory once.
      if (!reader->open_memory(std::move(pack.data), result.session_key)) return &pack;
      part.reader = reader.get();
      readers.push_back(std::move(reader));
    }
    parts.push_back(std::move(part));
  }
  return nullptr;
}
