// Where the backend's certificate is checked: a CA bundle file, else a folder
// of hashed certificates. Chosen once per process from the environment and
// the places where each distribution keeps them: a release links its TLS
// library statically and so has no distribution's default. Any thread may
// call these.
#pragma once

#include <array>
#include <span>
#include <string>

namespace qor::net {

// Debian, Ubuntu, Arch and SteamOS first, then Fedora and RHEL, openSUSE,
// older Red Hat layouts, Alpine and others.
inline constexpr std::array<const char*, 7> CA_BUNDLE_CANDIDATES = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/certs/ca-bundle.crt",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

inline constexpr std::array<const char*, 1> CA_DIRECTORY_CANDIDATES = {"/etc/ssl/certs"};

struct TrustStore {
  std::string bundle;     // a readable CA bundle file; empty when none was found
  std::string directory;  // only when no bundle: a folder of hashed certificates
  bool found() const { return !bundle.empty() || !directory.empty(); }
};

// The places find_trust_store tries, in this order. The environment values
// are null when unset.
struct TrustStoreSearch {
  const char* ssl_cert_file = nullptr;
  const char* curl_ca_bundle = nullptr;
  std::span<const char* const> bundles;
  const char* ssl_cert_dir = nullptr;
  std::span<const char* const> directories;
};

// The first of `ssl_cert_file`, `curl_ca_bundle` and `bundles` that is a
// readable file; else the first of `ssl_cert_dir` and `directories` that is a
// readable folder holding at least one certificate under its hashed name
// (as c_rehash makes them); else nothing.
TrustStore find_trust_store(const TrustStoreSearch& search);

// The one diagnostic line for a search that found nothing, naming every
// place it tried.
std::string no_trust_store_line(const TrustStoreSearch& search);

// find_trust_store over SSL_CERT_FILE, CURL_CA_BUNDLE, CA_BUNDLE_CANDIDATES,
// SSL_CERT_DIR and CA_DIRECTORY_CANDIDATES, made on the first call and kept
// for the process: later changes to the environment or the files have no
// effect.
const TrustStore& system_trust_store();

// no_trust_store_line for the search behind system_trust_store().
std::string system_no_trust_store_line();

}  // namespace qor::net
