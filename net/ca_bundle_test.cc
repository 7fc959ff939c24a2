#include "net/ca_bundle.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/test_support.h"

namespace qor::net {
namespace {

TEST(CaBundle, EnvironmentFirstThenTheFirstReadableCandidate) {
  test::TempDir dir;
  const std::string a = (dir / "a.pem").string();
  const std::string b = (dir / "b.pem").string();
  const std::string missing = (dir / "missing.pem").string();
  test::write_file(a, "a");
  test::write_file(b, "b");
  const std::vector<const char*> candidates = {missing.c_str(), b.c_str(), a.c_str()};
  struct Case {
    const char* ssl_cert_file;
    const char* curl_ca_bundle;
    std::string expected;
  };
  const Case cases[] = {
      {a.c_str(), b.c_str(), a},
      {missing.c_str(), a.c_str(), a},
      {"", a.c_str(), a},
      {nullptr, a.c_str(), a},
      {missing.c_str(), missing.c_str(), b},
      {nullptr, "", b},
      {nullptr, nullptr, b},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_ca_bundle(c.ssl_cert_file, c.curl_ca_bundle, candidates), c.expected)
        << (c.ssl_cert_file ? c.ssl_cert_file : "(unset)") << " / "
        << (c.curl_ca_bundle ? c.curl_ca_bundle : "(unset)");
  }
  const std::vector<const char*> none = {missing.c_str()};
  EXPECT_EQ(choose_ca_bundle(nullptr, missing.c_str(), none), "");
}

}  // namespace
}  // namespace qor::net
