// Packages move between the two crypto backends (QOR_CRYPTO): the package
// tool of this build and the one built against the other backend each open
// what the other wrote, under the same session key.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_file;
using qor::test::write_file;

const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// The tool path is put in front as argv[0], so one argument list can drive either executable; args
// is taken by value, so the insert leaves the caller's vector alone.
qor::test::ProcessResult run(const std::string& tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  return qor::test::run_process(args);
}

TEST(QorpkgAcrossBackends, EachOpensWhatTheOtherWrote) {
  struct Case {
    const char* writer;
    const char* reader;
  };
  // Each case writes with one tool and lists and extracts with the other, and both directions are
  // run, so a format mismatch in either writer or either reader fails the loop.
  const Case cases[] = {{QORPKG_PATH, QORPKG_OTHER_BACKEND_PATH}, {QORPKG_OTHER_BACKEND_PATH, QORPKG_PATH}};
  for (const Case& c : cases) {
    // A fresh directory per case keeps the second case from meeting the first case's package or
    // out directory.
    qor::test::TempDir dir;
    fs::create_directories(dir / "src/alpha/net/a");
    write_file(dir / "src/alpha/net/a/Main.class", std::string(100'000, 'M'));
    write_file(dir / "src/alpha/lang.json", R"({"k":"v"})");
    const std::string package = (dir / "p.qormodpkg").string();

    auto result = run(c.writer, {"build", "--key", KEY_HEX, "--out", package, (dir / "src/alpha").string()});
    // ASSERT ends the test here, since listing or extracting a package that was never written
    // would only add noise.
    ASSERT_EQ(result.exit_status, 0) << c.writer << ": " << result.err;
    result = run(c.reader, {"list", "--key", KEY_HEX, package});
    EXPECT_EQ(result.exit_status, 0) << c.reader << ": " << result.err;
    // The mod line carries the id, a name taken from the directory name, an empty version and pack
    // hash, and the entry count 2; entries follow in path order, with the .class file kinded as
    // class.
    EXPECT_EQ(result.out,
              "mod\talpha\talpha\t\t\t2\n"
              "entry\talpha\tlang.json\t9\tresource\n"
              "entry\talpha\tnet/a/Main.class\t100000\tclass\n");
    result = run(c.reader, {"extract", "--key", KEY_HEX, "--mod", "alpha", "--out", (dir / "out").string(), package});
    EXPECT_EQ(result.exit_status, 0) << c.reader << ": " << result.err;
    EXPECT_EQ(read_file(dir / "out/net/a/Main.class"), std::string(100'000, 'M'));
    EXPECT_EQ(read_file(dir / "out/lang.json"), R"({"k":"v"})");
  }
}

}  // namespace
