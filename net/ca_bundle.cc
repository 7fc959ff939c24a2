/*
 * Finds the CA certificates for TLS verification by probing paths in a fixed order: environment
 * variables, then known bundle files, then folders that hold at least one hashed certificate name.
 * The environment is copied into a SystemSearch once, on first use. The system result is kept in a
 * function-local static, so the chosen store and the failure line describe the same values.
 * find_trust_store and no_trust_store_line take the search as a parameter, so callers can pass
 * their own paths.
 */
#include "net/ca_bundle.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace qor::net {

namespace {

// Null and empty both count as unset, so SSL_CERT_FILE= behaves like an absent variable.
bool set(const char* value) { return value != nullptr && *value != '\0'; }

bool readable_file(const char* path) {
  std::error_code error;
  // is_regular_file follows links, so a link to a readable file counts. The error_code overload
  // keeps a failed stat from throwing.
  return set(path) && std::filesystem::is_regular_file(path, error) && ::access(path, R_OK) == 0;
}

// "1a2b3c4d.0": the name OpenSSL looks a certificate up by in a folder.
bool hashed_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  // The first dot must sit at index 8 and something must follow it, so "1a2b3c4d." is refused.
  if (dot != 8 || dot + 1 == name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // Index 8, the dot, is skipped: hex digits come before it and decimal digits after.
    // "1a2b3c4d.0" and "1a2b3c4d.12" pass; "1a2b3c4d.r0" and a second dot fail.
    if (i < 8 ? std::isxdigit(c) == 0 : i > 8 && std::isdigit(c) == 0) return false;
  }
  return true;
}

bool certificate_folder(const char* path) {
  // Read and search permission: the folder must be listable and its entries reachable.
  if (!set(path) || ::access(path, R_OK | X_OK) != 0) return false;
  std::error_code error;
  // A listing error ends the scan and counts as no certificate found.
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (hashed_name(it->path().filename().native())) return true;
  }
  return false;
}

// "NAME=value", or "NAME (sin definir)".
std::string variable(std::string_view name, const char* value) {
  return std::string(name) + (set(value) ? "=" + std::string(value) : " (sin definir)");
}

// The environment as the process started with it, kept for system_trust_store().
struct SystemSearch {
  // Copies of the values, not getenv pointers, so a later setenv can neither change nor invalidate
  // them.
  std::optional<std::string> ssl_cert_file;
  std::optional<std::string> curl_ca_bundle;
  std::optional<std::string> ssl_cert_dir;

  static std::optional<std::string> read(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  static const char* view(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
  }
  // The result points into this object's strings, so it lives only as long as the object.
  // system_search's static keeps it alive for the process.
  TrustStoreSearch search() const {
    return {view(ssl_cert_file), view(curl_ca_bundle), CA_BUNDLE_CANDIDATES, view(ssl_cert_dir),
            CA_DIRECTORY_CANDIDATES};
  }
};

const SystemSearch& system_search() {
  // Function-local statics: made exactly once even when several threads
  // make their first request together.
  static const SystemSearch search{SystemSearch::read("SSL_CERT_FILE"), SystemSearch::read("CURL_CA_BUNDLE"),
                                   SystemSearch::read("SSL_CERT_DIR")};
  return search;
}

}  // namespace

TrustStore find_trust_store(const TrustStoreSearch& search) {
  // Environment variables come first: a set, readable SSL_CERT_FILE wins even when a distribution
  // bundle exists.
  for (const char* bundle : {search.ssl_cert_file, search.curl_ca_bundle}) {
    if (readable_file(bundle)) return {.bundle = bundle};
  }
  for (const char* bundle : search.bundles) {
    if (readable_file(bundle)) return {.bundle = bundle};
  }
  // SSL_CERT_DIR is tried only after every bundle file has failed, so any bundle beats any folder.
  if (certificate_folder(search.ssl_cert_dir)) return {.directory = search.ssl_cert_dir};
  for (const char* directory : search.directories) {
    if (certificate_folder(directory)) return {.directory = directory};
  }
  // Both fields are empty, so found() is false.
  return {};
}

// Names the places in the order find_trust_store tries them. Folders get a trailing "/" to tell
// them apart from files.
std::string no_trust_store_line(const TrustStoreSearch& search) {
  std::string line = "no se encontró ningún certificado de CA para verificar el servidor; probados: " +
                     variable("SSL_CERT_FILE", search.ssl_cert_file) + ", " +
                     variable("CURL_CA_BUNDLE", search.curl_ca_bundle);
  for (const char* bundle : search.bundles) line += ", " + std::string(bundle);
  line += ", " + variable("SSL_CERT_DIR", search.ssl_cert_dir);
  for (const char* directory : search.directories) line += ", " + std::string(directory) + "/";
  return line;
}

const TrustStore& system_trust_store() {
  // Computed once; the files are probed only on the first call.
  static const TrustStore store = find_trust_store(system_search().search());
  return store;
}

// Rebuilt on each call, but from the stored environment, so it names the places system_trust_store
// searched.
std::string system_no_trust_store_line() { return no_trust_store_line(system_search().search()); }

}  // namespace qor::net
