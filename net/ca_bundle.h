// The CA bundle that verifies the backend's certificate: chosen once per
// process from the environment or a fixed list of system locations. Any
// thread may call these.
#pragma once

#include <array>
#include <span>
#include <string>

namespace qor::net {

inline constexpr std::array<const char*, 7> CA_BUNDLE_CANDIDATES = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ssl/certs/ca-bundle.crt",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
};

// The first of `ssl_cert_file` and `curl_ca_bundle` (null when unset) that is
// non-empty and readable, else the first readable candidate, else empty
// (libcurl's built-in store then applies).
std::string choose_ca_bundle(const char* ssl_cert_file, const char* curl_ca_bundle,
                             std::span<const char* const> candidates);

// choose_ca_bundle over "SSL_CERT_FILE", "CURL_CA_BUNDLE" and
// CA_BUNDLE_CANDIDATES, made on the first call and kept for the process:
// later changes to the environment or the files have no effect.
const std::string& system_ca_bundle();

}  // namespace qor::net
