/*
 * Opens downloaded packages for a modpack merge, from memory or from the cache file. The caller's
 * reader list owns every reader, while each merge part holds a raw pointer into that list.
 */
#include "app/modpack_parts.h"

#include <utility>

std::unique_ptr<qor::bundle::Reader> open_downloaded(const qor::bundle::PackageCache& cache,
                                                     const std::filesystem::path& path, qor::Bytes& bytes,
                                                     qor::crypto::KeyView session_key) {
  if (bytes.empty()) return cache.open(path, session_key);
  auto reader = std::make_unique<qor::bundle::Reader>();
  // The reader takes the bytes over: the package stays in memory once.
  if (!reader->open_memory(std::move(bytes), session_key)) return nullptr;
  return reader;
}

const qor::net::ModpackPack* open_modpack_parts(const qor::bundle::PackageCache& cache,
                                                qor::net::HandshakeResult& result,
                                                std::vector<qor::bundle::ModpackPart>& parts, PackReaders& readers) {
  parts.reserve(result.packs.size());
  for (qor::net::ModpackPack& pack : result.packs) {
    // A pack already in the local archive keeps a null reader and carries only its hash.
    qor::bundle::ModpackPart part{pack.pack_sha256, nullptr};
    if (!pack.in_archive) {
      std::unique_ptr<qor::bundle::Reader> reader = open_downloaded(cache, pack.path, pack.data, result.session_key);
      // Stops at the first failure and returns that pack so the caller can name it; readers opened
      // earlier stay in readers.
      if (reader == nullptr) return &pack;
      part.reader = reader.get();
      readers.push_back(std::move(reader));
    }
    parts.push_back(std::move(part));
  }
  return nullptr;
}
