// One pack of a "modpack v2" offer: a complete package holding one mod,
// announced by the backend with its identity and exact size. Plain value;
// owned by HandshakeResult::packs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/bytes.h"

namespace qor::net {

struct ModpackPack {
  std::string id;  // the mod's identifier; names the pack in every log line
  std::string name;
  std::string version;
  std::string file;
  std::string sha256;       // the mod's own digest as announced; carried, not checked
  std::string pack_sha256;  // SHA-256 of the pack file, 64 lowercase hex: the pack's identity
  std::uint64_t size = 0;   // the mod's size as announced; carried, not checked
  std::uint64_t pack_size = 0;  // exact length of the pack file in bytes, never 0
  std::string url;              // request path on api_base_url, begins with "/"
  bool in_archive = false;      // the local merged archive already holds this pack
  // The downloaded pack once it passed every check: its file in the package
  // cache, or, when the cache cannot hold it, its bytes.
  std::filesystem::path path;
  Bytes data;
};

}  // namespace qor::net
