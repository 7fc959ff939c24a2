// "--cache-self-test" run as a support script would: the built binary under a
// HOME of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qor::test::run_process;

// Runs the built binary with --cache-self-test. HOME is set to `home`, or removed from the
// environment when `home` is empty, so the cache root resolves only under a directory the test
// controls.
qor::test::ProcessResult run_with_home(const std::optional<std::string>& home) {
  qor::test::ProcessOptions options;
  if (home) {
    options.set_env = {{"HOME", *home}};
  } else {
    options.unset_env = {"HOME"};
  }
  return run_process({qor::test::binary_path(), "--cache-self-test"}, options);
}

// A pass prints exactly one line, writes nothing to standard error, and leaves the cache root
// created but empty under the temporary HOME.
TEST(CacheSelfTest, PassesAndLeavesNothingBehind) {
  const qor::test::TempDir home;
  const auto result = run_with_home(home.path().string());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "CACHE_SELFTEST PASS\n");
  EXPECT_EQ(result.err, "");
  const fs::path root = home.path() / ".corvalinclient" / "vaskor-bundle-cache";
  ASSERT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(fs::is_empty(root));
}

// Each failure exits 6 and names on standard output the first check that failed. With no HOME, no
// cache root resolves. With HOME pointing at a regular file, nothing can be saved beneath it.
TEST(CacheSelfTest, FailsWithTheFirstFailingCheck) {
  const qor::test::TempDir dir;
  qor::test::write_file(dir / "not-a-directory", "x");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "no se pudo resolver la raiz de la cache"},
      {(dir / "not-a-directory").string(), "el fichero de la cache no existe despues de guardar"},
  };
  for (const auto& [home, message] : cases) {
    const auto result = run_with_home(home);
    EXPECT_EQ(result.exit_status, 6) << message;
    EXPECT_EQ(result.out, "CACHE_SELFTEST FAIL " + message + "\n");
  }
}

}  // namespace
