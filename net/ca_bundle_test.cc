/*
 * Tests find_trust_store's order and the failure line with paths in a temporary directory. The
 * fixture holds two readable bundle files, a missing one, a directory named like a bundle, a
 * folder with a hashed certificate name and one without. Each case builds its search values
 * directly, so no environment variable is read.
 */
#include "net/ca_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "tests/support/test_support.h"

namespace qor::net {
namespace {

class TrustStoreSearchTest : public testing::Test {
 protected:
  TrustStoreSearchTest() {
    test::write_file(a, "a");
    test::write_file(b, "b");
    std::filesystem::create_directories(hashed);
    test::write_file(hashed / "1a2b3c4d.0", "certificate");
    std::filesystem::create_directories(unhashed);
    test::write_file(unhashed / "ca.pem", "certificate");
    // A directory named folder.pem is not a regular file, so it must be passed over wherever a
    // bundle is expected.
    std::filesystem::create_directories(a_folder);
  }

  test::TempDir dir;
  const std::string a = (dir / "a.pem").string();
  const std::string b = (dir / "b.pem").string();
  const std::string missing = (dir / "missing.pem").string();
  const std::string a_folder = (dir / "folder.pem").string();
  const std::filesystem::path hashed = dir / "hashed";
  const std::filesystem::path unhashed = dir / "unhashed";
};

TEST_F(TrustStoreSearchTest, EnvironmentFirstThenBundlesThenFolders) {
  // missing and a_folder come first, so the cases show both are skipped before b is chosen.
  const std::vector<const char*> bundles = {missing.c_str(), a_folder.c_str(), b.c_str(), a.c_str()};
  const std::vector<const char*> no_bundles = {missing.c_str(), a_folder.c_str()};
  const std::string hashed_dir = hashed.string();
  const std::string unhashed_dir = unhashed.string();
  const std::vector<const char*> folders = {missing.c_str(), unhashed_dir.c_str(), hashed_dir.c_str()};
  struct Case {
    TrustStoreSearch search;
    TrustStore expected;
  };
  // Each row is ssl_cert_file, curl_ca_bundle, bundles, ssl_cert_dir, directories, and omitted
  // fields stay null or empty. An empty variable is skipped like a null one, and a usable
  // SSL_CERT_DIR loses to any bundle. The last row keeps only the missing and unhashed folders, so
  // nothing is found.
  const Case cases[] = {
      {{a.c_str(), b.c_str(), bundles, hashed_dir.c_str(), folders}, {.bundle = a}},
      {{missing.c_str(), a.c_str(), bundles}, {.bundle = a}},
      {{"", a.c_str(), bundles}, {.bundle = a}},
      {{a_folder.c_str(), nullptr, bundles}, {.bundle = b}},
      {{missing.c_str(), missing.c_str(), bundles}, {.bundle = b}},
      {{nullptr, "", bundles, hashed_dir.c_str(), folders}, {.bundle = b}},
      // No bundle anywhere: a folder of hashed certificates, the variable's first.
      {{nullptr, nullptr, no_bundles, hashed_dir.c_str(), folders}, {.directory = hashed_dir}},
      {{nullptr, nullptr, no_bundles, unhashed_dir.c_str(), folders}, {.directory = hashed_dir}},
      {{nullptr, nullptr, no_bundles, nullptr, folders}, {.directory = hashed_dir}},
      {{nullptr, nullptr, no_bundles, unhashed_dir.c_str(), std::span<const char* const>(folders).first(2)}, {}},
  };
  for (const Case& c : cases) {
    const TrustStore found = find_trust_store(c.search);
    // On a mismatch, the failure line is printed to show which places the case searched.
    EXPECT_EQ(found.bundle, c.expected.bundle) << no_trust_store_line(c.search);
    EXPECT_EQ(found.directory, c.expected.directory) << no_trust_store_line(c.search);
    // found() is compared too, so an expected {} also checks that nothing counts as found.
    EXPECT_EQ(found.found(), c.expected.found());
  }
}

TEST_F(TrustStoreSearchTest, TheLineOfAFailedSearchNamesEveryPlaceTried) {
  const std::vector<const char*> bundles = {"/etc/one.crt", "/etc/two.pem"};
  const std::vector<const char*> folders = {"/etc/certs"};
  // Paths that do not exist are fine here: no_trust_store_line only formats text and never touches
  // the filesystem.
  EXPECT_EQ(no_trust_store_line({missing.c_str(), nullptr, bundles, nullptr, folders}),
            "no se encontró ningún certificado de CA para verificar el servidor; probados: SSL_CERT_FILE=" + missing +
                ", CURL_CA_BUNDLE (sin definir), /etc/one.crt, /etc/two.pem, SSL_CERT_DIR (sin definir), "
                "/etc/certs/");
}

}  // namespace
}  // namespace qor::net
