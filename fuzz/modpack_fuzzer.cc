// A modpack offer from any bytes read as JSON. Every pack the offer yields,
// including those kept before a bad one, is one the downloader can fetch and
// check: a 64-digit lower-case pack_sha256, a pack_size above 0 and a request
// path on the base URL.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/modpack.h"

namespace {

bool fetchable(const qor::net::ModpackPack& pack) {
  return pack.pack_sha256.size() == 64 && pack.pack_sha256.find_first_not_of("0123456789abcdef") == std::string::npos &&
         pack.pack_size > 0 && pack.url.starts_with('/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qor::net::HandshakeOptions options;
  options.api_base_url = "https://backend.test:8443/api";
  qor::net::HandshakeResult result;
  qor::net::parse_modpack(std::string_view(reinterpret_cast<const char*>(data), size), options, result);
  for (const qor::net::ModpackPack& pack : result.packs) {
    if (!fetchable(pack)) std::abort();
  }
  return 0;
}
