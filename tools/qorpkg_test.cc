// The package tool as its users meet it: the built executable, real
// directories and files, its exit status and its two output streams.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bundle/reader.h"
#include "bundle/test_package.h"
#include "crypto/hash.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qor::test::read_file;
using qor::test::write_file;

// The tool gets the key as hex and the in-process reader gets the raw bytes, so both must stand
// for the same key; OTHER_KEY_HEX, from seed 10, is the key the package must refuse.
const auto KEY = qor::bundle::test::session_key(9);
const std::string KEY_HEX = qor::crypto::to_hex(KEY.bytes);
const std::string OTHER_KEY_HEX = qor::crypto::to_hex(qor::bundle::test::session_key(10).bytes);

// Every test gets its own TempDir with two source trees: alpha holds a nested class file, a JSON
// resource and an empty file; beta holds one text file and an empty directory, which adds no entry
// (beta lists 1).
class QorpkgTest : public testing::Test {
 protected:
  QorpkgTest() {
    fs::create_directories(dir / "src/alpha/net/a");
    fs::create_directories(dir / "src/beta/empty-dir");
    write_file(dir / "src/alpha/net/a/Main.class", std::string(1000, 'M'));
    write_file(dir / "src/alpha/lang.json", R"({"k":"v"})");
    write_file(dir / "src/alpha/zero", "");
    write_file(dir / "src/beta/readme.txt", "beta");
  }

  qor::test::ProcessResult qorpkg(std::vector<std::string> args) {
    args.insert(args.begin(), QORPKG_PATH);
    return qor::test::run_process(args);
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  // Mod options apply to the directory that follows them, so alpha keeps defaults (id and name
  // from the directory) while beta becomes id b, name Beta, version 2.0, pack hash ff; the
  // trailing slash on src/beta/ must still be accepted, and a successful build prints nothing on
  // stderr.
  void build_two_mods() {
    const auto result = qorpkg({"build", "--key", KEY_HEX, "--out", path("p.qormodpkg"), path("src/alpha"),
                                "--id", "b", "--name", "Beta", "--version", "2.0", "--pack-sha256", "ff",
                                path("src/beta/")});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    ASSERT_EQ(result.err, "");
  }

  qor::test::TempDir dir;
};

TEST_F(QorpkgTest, BuildThenListShowsEveryModAndEntry) {
  build_two_mods();
  const auto result = qorpkg({"list", "--key", KEY_HEX, path("p.qormodpkg")});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // Mod lines are tab-separated as mod, id, name, version, pack hash, entry count; entry lines as
  // entry, mod id, path, size, kind; empty fields stay as adjacent tabs.
  EXPECT_EQ(result.out,
            "mod\talpha\talpha\t\t\t3\n"
            "entry\talpha\tlang.json\t9\tresource\n"
            "entry\talpha\tnet/a/Main.class\t1000\tclass\n"
            "entry\talpha\tzero\t0\tresource\n"
            "mod\tb\tBeta\t2.0\tff\t1\n"
            "entry\tb\treadme.txt\t4\tresource\n");
  EXPECT_EQ(result.err, "");
}

TEST_F(QorpkgTest, BuiltPackageOpensInTheSidecarReader) {
  build_two_mods();
  qor::bundle::Reader reader;
  ASSERT_TRUE(reader.open(dir / "p.qormodpkg", KEY));
  qor::Bytes out;
  // The library reader must decrypt what the tool wrote; entries[1] is Main.class because entries
  // come in the path order the listing shows.
  ASSERT_TRUE(reader.read_entry_by_path("alpha", "net/a/Main.class", out));
  EXPECT_EQ(qor::as_text(out), std::string(1000, 'M'));
  EXPECT_TRUE(reader.find_mod("alpha")->entries[1].is_class);

  const auto json = qorpkg({"list", "--key", KEY_HEX, "--json", path("p.qormodpkg")});
  EXPECT_EQ(json.exit_status, 0);
  // The --json listing must match the library's own manifest serialization byte for byte, plus one
  // trailing newline.
  EXPECT_EQ(json.out, qor::bundle::serialize_manifest_to_json(reader.manifest()) + "\n");
}

TEST_F(QorpkgTest, ExtractsOneEntryOrAWholeMod) {
  build_two_mods();
  auto result = qorpkg({"extract", "--key", KEY_HEX, "--mod", "alpha", "--entry", "net/a/Main.class",
                        "--out", path("Main.class"), path("p.qormodpkg")});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "Main.class"), std::string(1000, 'M'));

  // An --out of "-" sends the single entry to stdout instead of a file.
  result = qorpkg({"extract", "--key", KEY_HEX, "--mod", "b", "--entry", "readme.txt", "--out", "-",
                   path("p.qormodpkg")});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "beta");

  result = qorpkg({"extract", "--key", KEY_HEX, "--mod", "alpha", "--out", path("out"), path("p.qormodpkg")});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "out/net/a/Main.class"), std::string(1000, 'M'));
  EXPECT_EQ(read_file(dir / "out/lang.json"), R"({"k":"v"})");
  // The zero-length entry must still come out as a regular file, not be skipped.
  EXPECT_TRUE(fs::is_regular_file(dir / "out/zero"));
  EXPECT_EQ(fs::file_size(dir / "out/zero"), 0u);
}

// No entry may be clobbered by another entry's way of being written.
TEST_F(QorpkgTest, ExtractedModKeepsEveryEntryWhateverItsName) {
  // One name is the other plus .tmp, and both must come out with their own content.
  write_file(dir / "p.qormodpkg",
             qor::as_text(qor::bundle::test::write_package(KEY, {{"m", {{"x.tmp", "keep me"}, {"x", "x"}}}})));
  const auto result = qorpkg({"extract", "--key", KEY_HEX, "--mod", "m", "--out", path("out"), path("p.qormodpkg")});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir / "out/x.tmp"), "keep me");
  EXPECT_EQ(read_file(dir / "out/x"), "x");
}

TEST_F(QorpkgTest, RefusesWrongKeysTamperingAndMissingParts) {
  build_two_mods();
  std::string tampered = read_file(dir / "p.qormodpkg");
  // Flipping one bit of byte 100 gives the same MAC failure as a wrong key, so both cases expect
  // the same two stderr lines.
  tampered[100] ^= 0x20;
  write_file(dir / "tampered.qormodpkg", tampered);
  const std::string mac_line =
      "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n";
  const std::string not_verified = " does not verify under this key (wrong key or altered package)\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each runtime failure (wrong key, altered file, absent mod, absent entry, existing output
  // directory, absent package, source that is not a directory) must exit 1 with exactly one
  // message set and an empty stdout.
  const Case cases[] = {
      {{"list", "--key", OTHER_KEY_HEX, path("p.qormodpkg")},
       mac_line + "[sentrel/err] qorpkg: " + path("p.qormodpkg") + not_verified},
      {{"list", "--key", KEY_HEX, path("tampered.qormodpkg")},
       mac_line + "[sentrel/err] qorpkg: " + path("tampered.qormodpkg") + not_verified},
      {{"extract", "--key", KEY_HEX, "--mod", "gamma", "--out", path("x"), path("p.qormodpkg")},
       "[sentrel/err] qorpkg: the package has no mod gamma\n"},
      {{"extract", "--key", KEY_HEX, "--mod", "b", "--entry", "nope", "--out", path("x"), path("p.qormodpkg")},
       "[sentrel/err] qorpkg: mod b has no entry nope, or it could not be decrypted\n"},
      {{"extract", "--key", KEY_HEX, "--mod", "b", "--out", path("src"), path("p.qormodpkg")},
       "[sentrel/err] qorpkg: " + path("src") + " exists already or cannot be created\n"},
      {{"list", "--key", KEY_HEX, path("missing.qormodpkg")},
       "[sentrel/err] qorpkg: " + path("missing.qormodpkg") + " does not exist\n"},
      {{"build", "--key", KEY_HEX, "--out", path("q"), path("src/none")},
       "[sentrel/err] qorpkg: " + path("src/none") + " is not a directory\n"},
  };
  for (const Case& c : cases) {
    const auto result = qorpkg(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.args[0] << " " << c.args.back();
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  // The failed extract and build runs must leave no output behind.
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "q"));
}

// Usage errors exit 2 and end with a help hint, apart from the runtime failures that exit 1.
TEST_F(QorpkgTest, UsageErrorsExitTwo) {
  const std::string hint = " (qorpkg --help)\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"pack"}, "unknown command pack"},
      {{"list", path("p")}, "--key expects 64 hexadecimal characters"},
      {{"list", "--key", KEY_HEX.substr(2), path("p")}, "--key expects 64 hexadecimal characters"},
      {{"list", "--key", "g" + KEY_HEX.substr(1), path("p")}, "--key expects 64 hexadecimal characters"},
      {{"list", "--key"}, "--key needs a value"},
      {{"list", "--key", KEY_HEX, "--verbose", path("p")}, "unknown option --verbose"},
      {{"list", "--key", KEY_HEX}, "list needs exactly one package"},
      {{"build", "--key", KEY_HEX, path("src/alpha")}, "build needs --out FILE"},
      {{"build", "--key", KEY_HEX, "--out", path("q")}, "build needs at least one mod directory"},
      {{"build", "--key", KEY_HEX, "--out", path("q"), path("src/alpha"), "--id", "x"},
       "mod options without a directory after them"},
      {{"extract", "--key", KEY_HEX, "--out", path("q"), path("p")}, "extract needs --mod ID"},
  };
  for (const Case& c : cases) {
    const auto result = qorpkg(c.args);
    EXPECT_EQ(result.exit_status, 2) << c.message;
    EXPECT_EQ(result.err, "[sentrel/err] qorpkg: " + c.message + hint);
  }
  // --help goes to stdout and exits 0.
  const auto help = qorpkg({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.out.starts_with("qorpkg - builds, lists and extracts .qormodpkg packages\n"));
}

// A package may name any path; extracting must not write outside the
// directory it was asked to fill.
TEST_F(QorpkgTest, RefusesToExtractPathsThatLeaveTheDirectory) {
  // The package file is rewritten each pass; "ok" comes before the bad path, yet the evil
  // directory must not exist afterwards, so the whole mod is checked before anything is written.
  for (const std::string evil : {"../escape", "/abs", "a/../../b", "a//b", "./x", "a\\..\\b"}) {
    write_file(dir / "evil.qormodpkg",
               qor::as_text(qor::bundle::test::write_package(KEY, {{"m", {{"ok", "1"}, {evil, "2"}}}})));
    const auto result = qorpkg({"extract", "--key", KEY_HEX, "--mod", "m", "--out", path("evil"),
                                path("evil.qormodpkg")});
    EXPECT_EQ(result.exit_status, 1) << evil;
    EXPECT_EQ(result.err, "[sentrel/err] qorpkg: unsafe path in the package: " + evil + "\n");
    EXPECT_FALSE(fs::exists(dir / "evil")) << evil;
  }
  // The escape file is where "../escape" would land relative to the out directory.
  EXPECT_FALSE(fs::exists(dir / "escape"));
}

TEST_F(QorpkgTest, ListReportsEntriesThatDoNotDecrypt) {
  // An entry blob sealed for another path: the MAC is fine, the entry is not.
  auto package = qor::bundle::test::write_package(KEY, {{"m", {{"good", "1"}}}});
  // The probe is opened only to learn the offset and size of the good entry's sealed blob inside
  // the package bytes.
  qor::bundle::Reader probe;
  ASSERT_TRUE(probe.open_memory(qor::Bytes(package), KEY));
  const auto& entry = probe.manifest().mods[0].entries[0];
  const qor::Bytes blob(package.begin() + static_cast<std::ptrdiff_t>(entry.offset),
                        package.begin() + static_cast<std::ptrdiff_t>(entry.offset + entry.size));
  package = qor::bundle::test::write_raw_package(
      KEY, blob, R"({"mods":[{"id":"m","entries":[{"path":"renamed","offset":64,"size":29}]}]})");
  write_file(dir / "p.qormodpkg", qor::as_text(package));
  const auto result = qorpkg({"list", "--key", KEY_HEX, path("p.qormodpkg")});
  // The listing still prints every line from the manifest, with the stored size, but exits 1 and
  // reports on stderr how many entries failed to decrypt.
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "mod\tm\tm\t\t\t1\nentry\tm\trenamed\t1\tresource\n");
  EXPECT_EQ(result.err,
            "[sentrel/err] entry renamed: aes-gcm decrypt falló\n"
            "[sentrel/err] qorpkg: entries that could not be decrypted: 1\n");
}

}  // namespace
