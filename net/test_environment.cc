// The TLS trust of every test in net_test: "SSL_CERT_FILE" names a file that
// does not exist and "CURL_CA_BUNDLE" the stand-in backend's shared CA, so
// every HTTPS request here also proves that the client falls back to the
// second variable. The choice is made once per process, at the first request.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/backend.h"

namespace {

class TrustStandInCa : public testing::Environment {
 public:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", "/nonexistent/qor-test-ca.pem", 1);
    ::setenv("CURL_CA_BUNDLE", qor::test::shared_ca_file().c_str(), 1);
  }
};

[[maybe_unused]] testing::Environment* const g_trust = testing::AddGlobalTestEnvironment(new TrustStandInCa);

}  // namespace
