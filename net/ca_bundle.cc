#include "net/ca_bundle.h"

#include <unistd.h>

#include <cstdlib>

namespace qor::net {

namespace {

bool readable(const char* path) { return path != nullptr && *path != '\0' && ::access(path, R_OK) == 0; }

}  // namespace

std::string choose_ca_bundle(const char* ssl_cert_file, const char* curl_ca_bundle,
                             std::span<const char* const> candidates) {
  if (readable(ssl_cert_file)) return ssl_cert_file;
  if (readable(curl_ca_bundle)) return curl_ca_bundle;
  for (const char* candidate : candidates) {
    if (readable(candidate)) return candidate;
  }
  return {};
}

const std::string& system_ca_bundle() {
  // A function-local static: initialised exactly once even when several
  // threads make their first request together.
  static const std::string chosen =
      choose_ca_bundle(std::getenv("SSL_CERT_FILE"), std::getenv("CURL_CA_BUNDLE"), CA_BUNDLE_CANDIDATES);
  return chosen;
}

}  // namespace qor::net
