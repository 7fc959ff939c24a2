/*
 * Tests build_mod_zip by comparing exact bytes and by running the system unzip and Python's
 * zipfile on the result. Each test opens a package of test mods with the session key into the
 * fixture's reader, builds the ZIP of one mod and saves it as mod.zip in a temporary folder. The
 * cases cover other mods being left out, empty mods, entries that fail to decrypt, and the member
 * count at which ZIP64 end records begin.
 */
#include <gtest/gtest.h>

#include <string>

#include "bundle/mod_zip.h"
#include "bundle/test_package.h"
#include "crypto/hash.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/test_support.h"

namespace qor::bundle {
namespace {

using qor::test::run_tool;
using test::TestMod;

class ModZipTest : public testing::Test {
 protected:
  // Opens a package of `mods` and builds the zip of mod `id`.
  Bytes zip_of(const std::vector<TestMod>& mods, std::string_view id) {
    const auto key = test::session_key();
    EXPECT_TRUE(reader.open_memory(test::write_package(key, mods), key));
    Bytes zip;
    // find_mod is dereferenced unchecked, so id must name a mod in mods.
    build_mod_zip(reader, *reader.find_mod(id), zip);
    return zip;
  }

  // Saves the zip and runs the standard unzip tool on it.
  qor::test::ProcessResult unzip(const Bytes& zip, std::vector<std::string> args) {
    // Every call rewrites the same mod.zip; the Python check further down reads the file left by
    // the last unzip call.
    qor::test::write_file(dir / "mod.zip", as_text(zip));
    args.insert(args.begin(), "/usr/bin/unzip");
    args.push_back((dir / "mod.zip").string());
    return run_tool(args);
  }

  Reader reader;
  qor::test::TempDir dir;
};

TEST_F(ModZipTest, WritesTheRecordsByteForByte) {
  const Bytes zip = zip_of({{"m", {{"a/x", "abc"}, {"b", ""}}}}, "m");
  const std::string expected =
      // local header of a/x at 0, then "a/x" and "abc"
      "504b0304" "1400" "0000" "0000" "0000" "2100" "c2412435" "03000000" "03000000" "0300" "0000"
      "612f78" "616263"
      // local header of b at 36, then "b"
      "504b0304" "1400" "0000" "0000" "0000" "2100" "00000000" "00000000" "00000000" "0100" "0000"
      "62"
      // central directory at 67
      "504b0102" "1400" "1400" "0000" "0000" "0000" "2100" "c2412435" "03000000" "03000000" "0300"
      "0000" "0000" "0000" "0000" "00000000" "00000000" "612f78"
      "504b0102" "1400" "1400" "0000" "0000" "0000" "2100" "00000000" "00000000" "00000000" "0100"
      "0000" "0000" "0000" "0000" "00000000" "24000000" "62"
      // end record: 2 members, directory of 96 bytes at 67
      "504b0506" "0000" "0000" "0200" "0200" "60000000" "43000000" "0000";
  EXPECT_EQ(crypto::to_hex(zip), expected);
}

TEST_F(ModZipTest, StandardUnzipListsTestsAndExtractsIt) {
  const std::string big(100'000, 'q');
  // The "other" mod is in the same package, but its file "o" must not appear in m's ZIP.
  const Bytes zip = zip_of({{"other", {{"o", "not this"}}},
                                    {"m", {{"a/x", "abc"}, {"b", ""}, {"net/C.class", big}}}},
                                   "m");
  // -t checks each member's CRC, so this also covers crc32_of.
  const auto tested = unzip(zip, {"-t"});
  EXPECT_EQ(tested.exit_status, 0) << tested.out << tested.err;
  EXPECT_NE(tested.out.find("No errors detected"), std::string::npos) << tested.out;

  const auto listed = unzip(zip, {"-l"});
  EXPECT_EQ(listed.exit_status, 0);
  EXPECT_NE(listed.out.find("        3  1980-01-01 00:00   a/x\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("        0  1980-01-01 00:00   b\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("   100000  1980-01-01 00:00   net/C.class\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("3 files"), std::string::npos) << listed.out;

  const auto extracted = unzip(zip, {"-q", "-d", (dir / "out").string()});
  EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
  EXPECT_EQ(qor::test::read_file(dir / "out/a/x"), "abc");
  EXPECT_EQ(qor::test::read_file(dir / "out/b"), "");
  EXPECT_EQ(qor::test::read_file(dir / "out/net/C.class"), big);
  EXPECT_FALSE(std::filesystem::exists(dir / "out/o"));
}

TEST_F(ModZipTest, ModWithoutEntriesIsTheEndRecordAlone) {
  // With no entries, the central directory is empty, so the end record is the whole file and its
  // counts, size and offset are zero.
  const Bytes zip = zip_of({{"m", {}}}, "m");
  EXPECT_EQ(crypto::to_hex(zip), "504b0506" "0000" "0000" "0000" "0000" "00000000" "00000000" "0000");
}

TEST_F(ModZipTest, EntriesThatDoNotDecryptAreLeftOut) {
  const auto key = test::session_key();
  Bytes package = test::write_package(key, {{"m", {{"good", "1"}}}});
  Reader probe;
  ASSERT_TRUE(probe.open_memory(Bytes(package), key));
  const Entry& good = probe.manifest().mods[0].entries[0];
  // Copies the sealed blob of "good" out of a package built the usual way.
  const Bytes blob(package.begin() + static_cast<std::ptrdiff_t>(good.offset),
                   package.begin() + static_cast<std::ptrdiff_t>(good.offset + good.size));
  ASSERT_TRUE(reader.open_memory(
      test::write_raw_package(key, blob, R"({"mods":[{"id":"m","entries":[
          {"path":"renamed","offset":64,"size":29},{"path":"good","offset":64,"size":29}]}]})"),
      key));
  Bytes zip;
  qor::test::CapturedStderr err;
  build_mod_zip(reader, reader.manifest().mods[0], zip);
  qor::test::expect_log(err, {"entry renamed: aes-gcm decrypt falló"});
  // -Z1 prints member names only, one per line.
  const auto listed = unzip(zip, {"-Z1"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out, "good\n");
}

// The classic end record counts members in 16 bits. Up to 65 535 members the
// zip stays classic; past that the ZIP64 end record carries the count.
TEST_F(ModZipTest, MoreThan65535MembersUseZip64EndRecords) {
  // 65 535 is the largest count that stays classic; 65 537 is past it.
  for (const std::size_t count : {std::size_t{65'535}, std::size_t{65'537}}) {
    TestMod mod{"many", {}};
    for (std::size_t i = 0; i < count; ++i) mod.files.push_back({"f" + std::to_string(i), ""});
    const Bytes zip = zip_of({mod}, "many");
    // The last 22 bytes are the classic end record.
    const std::string end = crypto::to_hex(ByteView(zip).last(22));
    EXPECT_EQ(end.substr(0, 8), "504b0506");
    // Hex 16 to 24 holds both 16-bit counts. They read 0xffff in both runs: the true count at 65
    // 535, and the capped maximum at 65 537.
    EXPECT_EQ(end.substr(16, 8), "ffffffff") << count;  // both counts
    // The ZIP64 locator is 20 bytes right before the end record, so its signature starts 42 bytes
    // from the end.
    const bool zip64 = crypto::to_hex(ByteView(zip).last(22 + 20).first(4)) == "504b0607";
    EXPECT_EQ(zip64, count > 65'535) << count;

    const auto tested = unzip(zip, {"-tq"});
    EXPECT_EQ(tested.exit_status, 0) << count << tested.out << tested.err;
    const auto python = run_tool({"/usr/bin/python3", "-c",
                                  "import sys, zipfile\n"
                                  "z = zipfile.ZipFile(sys.argv[1])\n"
                                  "print(len(z.infolist()), z.testzip())\n",
                                  (dir / "mod.zip").string()});
    EXPECT_EQ(python.out, std::to_string(count) + " None\n") << python.err;
  }
}

}  // namespace
}  // namespace qor::bundle
