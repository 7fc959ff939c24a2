/*
 * Tests the machine identifier. Each test points compute_hwid at two machine-id files and a HOME
 * inside a fresh temporary directory, then compares the result with a SHA-256 recomputed here. The
 * cases cover which source wins, how lines are trimmed and uppercased, how the per-user file is
 * made and what format and permissions it has, and the random per-run fallback when that file is
 * short or HOME is missing.
 */
#include "app/hwid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "crypto/hash.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace {

using qor::as_bytes;
namespace crypto = qor::crypto;
namespace test = qor::test;

namespace fs = std::filesystem;

// SHA-256 of `identity` followed by the fixed label, as the backend expects it.
Hwid expected_hwid(std::string_view identity) {
  Hwid hwid{};
  // The label is spelled out rather than taken from HWID_LABEL, so any change to that constant
  // makes these tests fail.
  const std::string text = std::string(identity) + "corvalin-hwid-v1";
  EXPECT_TRUE(crypto::sha256(as_bytes(text), hwid));
  return hwid;
}

mode_t permissions(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps only the permission bits, including setuid, setgid and sticky, so that 0600 and 0700
  // compare exactly.
  return st.st_mode & 07777;
}

// Machine-id files and HOME inside a fresh directory; HOME is restored after.
class HwidTest : public testing::Test {
 protected:
  HwidTest() { fs::create_directory(dir_.path() / "home"); }

  fs::path id_file() const { return dir_.path() / "home" / ".corvalinclient" / "hwid"; }
  void write_machine_id(int index, std::string_view content) { test::write_file(machine_id_path(index), content); }
  std::string machine_id_path(int index) const { return (dir_ / ("machine-id-" + std::to_string(index))).string(); }

  Hwid compute() {
    const std::string first = machine_id_path(0);
    const std::string second = machine_id_path(1);
    // The pointers borrow from first and second, which outlive the call; the files need not exist,
    // since an unopenable file reads as an empty line and falls through.
    const std::vector<const char*> files = {first.c_str(), second.c_str()};
    return compute_hwid(files);
  }

  test::TempDir dir_;
  // Declared after dir_, so HOME is set once the directory exists and is restored before the
  // directory is removed.
  test::ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
};

TEST_F(HwidTest, MachineIdIsUppercasedAndHashedWithTheLabel) {
  write_machine_id(0, "0123456789abcdef0123456789abcdef\n");
  write_machine_id(1, "ffffffffffffffffffffffffffffffff\n");
  EXPECT_EQ(compute(), expected_hwid("0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(fs::exists(id_file()));
}

TEST_F(HwidTest, BlankMachineIdFallsThroughToTheNextSource) {
  // Each case leaves an empty first line: whitespace trimmed to nothing, a blank line before text,
  // and an empty file.
  for (const char* blank : {"   \t\n", "\nsecond line", ""}) {
    write_machine_id(0, blank);
    write_machine_id(1, "  abc def\r\n");
    EXPECT_EQ(compute(), expected_hwid("  ABC DEF")) << "leading spaces kept";
  }
}

TEST_F(HwidTest, PerUserIdentifierIsMadeOnceAndKept) {
  const Hwid first = compute();
  ASSERT_TRUE(fs::exists(id_file()));
  const std::string content = test::read_file(id_file());
  ASSERT_EQ(content.size(), 32u);
  EXPECT_EQ(content.find_first_not_of("0123456789abcdef"), std::string::npos) << content;
  EXPECT_EQ(permissions(id_file()), 0600u);
  EXPECT_EQ(permissions(id_file().parent_path()), 0700u);

  std::string upper = content;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(first, expected_hwid(upper));
  EXPECT_EQ(compute(), first);
  EXPECT_EQ(test::read_file(id_file()), content);
}

TEST_F(HwidTest, LongIdentifierLineIsUsedWhole) {
  fs::create_directory(id_file().parent_path());
  test::write_file(id_file(), "abcdefghij0123456789abcdefghij0123456789\nnext\n");
  EXPECT_EQ(compute(), expected_hwid("ABCDEFGHIJ0123456789ABCDEFGHIJ0123456789"));
}

TEST_F(HwidTest, ShortIdentifierFileIsNeverRepairedAndEachRunDiffers) {
  fs::create_directory(id_file().parent_path());
  test::write_file(id_file(), "abc");
  // Three characters fall short of the 32-character minimum, so each call gets a fresh random
  // per-run identity.
  EXPECT_NE(compute(), compute());
  EXPECT_EQ(test::read_file(id_file()), "abc");
}

TEST_F(HwidTest, WithoutHomeEachRunDiffers) {
  home_.set(std::nullopt);
  const Hwid first = compute();
  EXPECT_NE(first, Hwid{});
  EXPECT_NE(compute(), first);
  home_.set("");
  EXPECT_NE(compute(), compute());
}

TEST(ReadFirstLine, TrimsOnlyTheEndOfTheFirstLine) {
  test::TempDir dir;
  test::write_file(dir / "f", " \tvalue \t\r\nrest\n");
  EXPECT_EQ(read_first_line((dir / "f").string()), " \tvalue");
  EXPECT_EQ(read_first_line((dir / "missing").string()), "");
}

}  // namespace
