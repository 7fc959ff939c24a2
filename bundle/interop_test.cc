// The C++ writer and reader against an independent implementation of the
// documented format (bundle/testdata/package_reference.py): agreeing on the
// bytes catches layout mistakes that round trips through one implementation
// hide.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "bundle/reader.h"
#include "bundle/test_package.h"
#include "crypto/hash.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/test_support.h"

namespace qor::bundle {
namespace {

using nlohmann::json;

std::string key_hex(const test::SessionKey& key) { return crypto::to_hex(key.bytes); }

qor::test::ProcessResult reference(std::vector<std::string> args) {
  // The reference script is run through python3, with its own path as the first argument.
  args.insert(args.begin(), {"/usr/bin/python3", QOR_PACKAGE_REFERENCE});
  return qor::test::run_tool(args);
}

// mod-a has a 500-byte class file and a path with non-ASCII characters. mod-b gives only an id and
// one empty file, so its other fields keep their defaults and its digest must be absent from the
// output.
const std::vector<test::TestMod> MODS = {
    {"mod-a", {{"net/a/Main.class", std::string(500, 'A')}, {"assets/ñandú.json", "{\"a\":1}"}}, "1.2", std::string(64, 'a')},
    {"mod-b", {{"empty", ""}}},
};

TEST(PackageInterop, ReferenceReadsWhatTheWriterWrote) {
  const auto key = test::session_key(5);
  qor::test::TempDir dir;
  qor::test::write_file(dir / "cpp.qormodpkg", as_text(test::write_package(key, MODS)));

  const auto result = reference({"read", key_hex(key), (dir / "cpp.qormodpkg").string()});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const json read = json::parse(result.out);
  const json& mods = read["mods"];
  ASSERT_EQ(mods.size(), 2u);
  EXPECT_EQ(mods[0]["id"], "mod-a");
  EXPECT_EQ(mods[0]["version"], "1.2");
  EXPECT_EQ(mods[0]["pack_sha256"], std::string(64, 'a'));
  const json& main = mods[0]["entries"][0];
  // The first blob starts right after the 64-byte header and spans 500 content bytes plus 28 of
  // overhead.
  EXPECT_EQ(main["offset"], 64);
  EXPECT_EQ(main["size"], 528);
  EXPECT_EQ(main["is_class"], true);
  EXPECT_EQ(main["content_hex"], crypto::to_hex(as_bytes(std::string(500, 'A'))));
  const json& lang = mods[0]["entries"][1];
  EXPECT_EQ(lang["path"], "assets/ñandú.json");
  // The second entry starts where the first blob ends; its 7-byte content makes a 35-byte blob, as
  // the next offset shows.
  EXPECT_EQ(lang["offset"], 64 + 528);
  EXPECT_EQ(lang["content_hex"], crypto::to_hex(as_bytes("{\"a\":1}")));
  const json& empty = mods[1]["entries"][0];
  EXPECT_EQ(empty["offset"], 64 + 528 + 35);
  // An empty file still takes 28 bytes: nonce and tag with no ciphertext.
  EXPECT_EQ(empty["size"], 28);
  EXPECT_EQ(empty["content_hex"], "");
  EXPECT_EQ(mods[1].contains("pack_sha256"), false);
  EXPECT_EQ(read["header"]["flags"], 0);
  // The index blob follows the last entry blob and ends the file, so its offset plus its size
  // equals the file size.
  EXPECT_EQ(read["header"]["index_offset"], 64 + 528 + 35 + 28);
  EXPECT_EQ(read["header"]["index_offset"].get<std::uint64_t>() + read["header"]["index_size"].get<std::uint64_t>(),
            read["header"]["size"].get<std::uint64_t>());
}

TEST(PackageInterop, ReaderOpensWhatTheReferenceWrote) {
  const auto key = test::session_key(6);
  qor::test::TempDir dir;
  // The layout handed to the reference script mirrors MODS, with contents as hex so that any bytes
  // pass through JSON.
  json layout = {{"mods", json::array()}};
  for (const auto& mod : MODS) {
    json files = json::array();
    for (const auto& file : mod.files) {
      files.push_back({{"path", file.path}, {"content_hex", crypto::to_hex(as_bytes(file.content))}});
    }
    layout["mods"].push_back({{"id", mod.id}, {"version", mod.version}, {"pack_sha256", mod.pack_sha256},
                              {"files", files}});
  }
  qor::test::write_file(dir / "layout.json", layout.dump());
  const auto result = reference({"write", key_hex(key), (dir / "py.qormodpkg").string(),
                                 (dir / "layout.json").string()});
  ASSERT_EQ(result.exit_status, 0) << result.err;

  Reader reader;
  ASSERT_TRUE(reader.open(dir / "py.qormodpkg", key));
  ASSERT_EQ(reader.manifest().mods.size(), 2u);
  EXPECT_EQ(reader.manifest().mods[0].pack_sha256, std::string(64, 'a'));
  EXPECT_TRUE(reader.manifest().mods[0].entries[0].is_class);
  for (const auto& mod : MODS) {
    for (const auto& file : mod.files) {
      Bytes out;
      ASSERT_TRUE(reader.read_entry_by_path(mod.id, file.path, out)) << file.path;
      EXPECT_EQ(as_text(out), file.content) << file.path;
    }
  }
  qor::test::CapturedStderr err;
  // A different session key must fail to open the same file; its log output is captured and
  // discarded.
  EXPECT_FALSE(Reader().open(dir / "py.qormodpkg", test::session_key(7)));
  err.take();
}

}  // namespace
}  // namespace qor::bundle
