// The self-test modes as a support script meets them: the built binary, its
// exit status and its two output streams.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using qor::test::binary_path;
using qor::test::run_process;

// The refusals the merge self-test provokes on purpose.
const std::string MERGE_SELF_TEST_LOG =
    "[sentrel/err] merge: el paquete eeeeeeeeeeee no esta ni bajado ni en el archivo local\n"
    "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n"
    "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n";

TEST(SelfTestModes, MergeSelfTestPrintsItsVerdict) {
  const auto result = run_process({binary_path(), "--merge-self-test"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "MERGE_SELFTEST PASS\n");
  EXPECT_EQ(result.err, MERGE_SELF_TEST_LOG);
}

TEST(SelfTestModes, SelfTestRunsCryptoThenMergeAndPrintsNothing) {
  const auto result = run_process({binary_path(), "--self-test"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, MERGE_SELF_TEST_LOG);
}

// An OpenSSL configuration that would make every algorithm fetch fail, had
// the program read it: it must not, since a release carries its own OpenSSL
// and another system's configuration is not written for it.
TEST(SelfTestModes, NoOpenSslConfigurationIsRead) {
  qor::test::TempDir dir;
  const auto config = dir.path() / "openssl.cnf";
  qor::test::write_file(config,
                        "config_diagnostics = 1\n"
                        "openssl_conf = openssl_init\n"
                        "[openssl_init]\nproviders = provider_sect\n"
                        "[provider_sect]\nmissing = missing_sect\n"
                        "[missing_sect]\nmodule = /nonexistent/qor-missing-provider.so\nactivate = 1\n");
  const auto result = run_process({binary_path(), "--self-test"}, {.set_env = {{"OPENSSL_CONF", config.string()}}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, MERGE_SELF_TEST_LOG);
}

TEST(SelfTestModes, AVerdictThatCannotBeWrittenIsNoSuccess) {
  for (const char* mode : {"--merge-self-test", "--cache-self-test"}) {
    qor::test::TempDir home;
    const auto result = run_process({binary_path(), mode},
                                    {.set_env = {{"HOME", home.path().string()}}, .stdout_file = "/dev/full"});
    EXPECT_EQ(result.exit_status, 9) << mode;
  }
}

}  // namespace
