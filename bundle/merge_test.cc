#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bundle/format.h"
#include "bundle/merge.h"
#include "bundle/merge_self_test.h"
#include "bundle/test_package.h"
#include "bundle/writer.h"
#include "crypto/random.h"

namespace qor::bundle {
namespace {

using test::TestMod;

const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');
const std::string SHA_C(64, 'c');
const std::string SHA_B2(64, '2');

const TestMod MOD_A{"mod-a", {{"a/A.class", std::string(700, 'A')}, {"a/data.bin", "aa"}}};
const TestMod MOD_B{"mod-b", {{"b/B.class", "bbb"}}};
const TestMod MOD_B2{"mod-b", {{"b/B.class", "new b"}, {"b/extra", "+"}}, "2.0"};
const TestMod MOD_C{"mod-c", {{"c/1", "c1"}, {"c/2", "c2"}, {"c/3", std::string(90, 'c')}}};

class MergeTest : public testing::Test {
 protected:
  Reader* pack(const TestMod& mod) {
    auto& reader = packs.emplace_back(std::make_unique<Reader>());
    EXPECT_TRUE(reader->open_memory(test::write_package(key, {mod}), key));
    return reader.get();
  }

  // Merges and keeps the log; opens the archive (if any) as `merged`.
  bool merge(Reader* resident, const std::vector<ModpackPart>& parts) {
    testing::internal::CaptureStderr();
    const bool ok = merge_modpack(resident, parts, key, outcome);
    log = testing::internal::GetCapturedStderr();
    merged = outcome.archive.empty() ? nullptr : open_copy(outcome.archive, key);
    return ok;
  }

  // The resident archive of a first merge of A, B and C.
  std::unique_ptr<Reader> resident_abc() {
    EXPECT_TRUE(merge(nullptr, {{SHA_A, pack(MOD_A)}, {SHA_B, pack(MOD_B)}, {SHA_C, pack(MOD_C)}}));
    return std::move(merged);
  }

  static std::string content(Reader& reader, std::string_view mod, std::string_view path) {
    Bytes out;
    return reader.read_entry_by_path(mod, path, out) ? std::string(as_text(out)) : "<failed>";
  }

  static void expect_serves(Reader& reader, const TestMod& mod) {
    for (const auto& file : mod.files) EXPECT_EQ(content(reader, mod.id, file.path), file.content) << file.path;
  }

  // The sealed blob bytes of an entry, as stored.
  static Bytes blob(Reader& reader, std::string_view mod, std::size_t entry) {
    const Entry& e = reader.find_mod(mod)->entries[entry];
    Bytes bytes(e.size);
    EXPECT_TRUE(reader.read_at(e.offset, e.size, bytes.data()));
    return bytes;
  }

  static std::vector<std::string> ids(const Reader& reader) {
    std::vector<std::string> out;
    for (const Mod& mod : reader.manifest().mods) out.push_back(mod.id + "@" + mod.pack_sha256.substr(0, 1));
    return out;
  }

  test::SessionKey key = test::session_key(3);
  std::vector<std::unique_ptr<Reader>> packs;
  MergeOutcome outcome;
  std::unique_ptr<Reader> merged;
  std::string log;
};

TEST_F(MergeTest, ThreeDownloadedPacksMakeOneArchive) {
  ASSERT_TRUE(merge(nullptr, {{SHA_A, pack(MOD_A)}, {SHA_B, pack(MOD_B)}, {SHA_C, pack(MOD_C)}}));
  EXPECT_EQ(log, "");
  EXPECT_FALSE(outcome.unchanged);
  EXPECT_EQ(outcome.mods_total, 3u);
  EXPECT_EQ(outcome.mods_downloaded, 3u);
  EXPECT_EQ(outcome.mods_reused, 0u);
  EXPECT_EQ(outcome.entries_total, 6u);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-a@a", "mod-b@b", "mod-c@c"}));
  expect_serves(*merged, MOD_A);
  expect_serves(*merged, MOD_B);
  expect_serves(*merged, MOD_C);
  EXPECT_EQ(merged->find_mod("mod-a")->entries[0].offset, 64u);
  EXPECT_TRUE(merged->find_mod("mod-a")->entries[0].is_class);
  EXPECT_EQ(blob(*merged, "mod-c", 2), blob(*packs[2], "mod-c", 2));  // copied, not re-sealed
}

TEST_F(MergeTest, NothingDownloadedAndEverythingResidentIsUnchanged) {
  auto resident = resident_abc();
  ASSERT_TRUE(merge(resident.get(), {{SHA_A, nullptr}, {SHA_B, nullptr}, {SHA_C, nullptr}}));
  EXPECT_TRUE(outcome.unchanged);
  EXPECT_TRUE(outcome.archive.empty());
  EXPECT_EQ(outcome.mods_reused, 3u);
  EXPECT_EQ(outcome.mods_total, 3u);
  EXPECT_EQ(outcome.entries_total, 6u);
}

TEST_F(MergeTest, ReplacedPackIsTakenFromTheDownloadTheRestCopied) {
  auto resident = resident_abc();
  ASSERT_TRUE(merge(resident.get(), {{SHA_A, nullptr}, {SHA_B2, pack(MOD_B2)}, {SHA_C, nullptr}}));
  EXPECT_FALSE(outcome.unchanged);
  EXPECT_EQ(outcome.mods_total, 3u);
  EXPECT_EQ(outcome.mods_reused, 2u);
  EXPECT_EQ(outcome.mods_downloaded, 1u);
  EXPECT_EQ(outcome.entries_total, 7u);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-a@a", "mod-b@2", "mod-c@c"}));
  EXPECT_EQ(merged->find_mod("mod-b")->version, "2.0");
  expect_serves(*merged, MOD_B2);
  expect_serves(*merged, MOD_A);
  expect_serves(*merged, MOD_C);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(blob(*merged, "mod-c", i), blob(*resident, "mod-c", i));
}

TEST_F(MergeTest, DroppedPackIsLeftOut) {
  auto resident = resident_abc();
  ASSERT_TRUE(merge(resident.get(), {{SHA_C, nullptr}, {SHA_A, nullptr}}));
  EXPECT_FALSE(outcome.unchanged);
  EXPECT_EQ(outcome.mods_total, 2u);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-c@c", "mod-a@a"}));
  expect_serves(*merged, MOD_C);
}

// Counting reused mods alone would call this unchanged: one pack listed
// twice makes up for another one dropped.
TEST_F(MergeTest, PackListedTwiceWithAnotherDroppedIsRewritten) {
  auto resident = resident_abc();
  ASSERT_TRUE(merge(resident.get(), {{SHA_A, nullptr}, {SHA_A, nullptr}, {SHA_B, nullptr}}));
  EXPECT_FALSE(outcome.unchanged);
  EXPECT_EQ(outcome.mods_reused, 3u);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-a@a", "mod-a@a", "mod-b@b"}));
}

TEST_F(MergeTest, ResidentModWithoutPackIdentityForcesARewrite) {
  auto resident = std::make_unique<Reader>();
  ASSERT_TRUE(resident->open_memory(test::write_package(key, {{"mod-a", {{"f", "1"}}, "1.0", SHA_A},
                                                              {"loose", {{"g", "2"}}}}),
                                    key));
  ASSERT_TRUE(merge(resident.get(), {{SHA_A, nullptr}}));
  EXPECT_FALSE(outcome.unchanged);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-a@a"}));
}

TEST_F(MergeTest, MissingPackFailsNamingTwelveCharacters) {
  const std::string missing = "0123456789abcdef" + std::string(48, 'f');
  auto resident = resident_abc();
  for (Reader* with : {resident.get(), static_cast<Reader*>(nullptr)}) {
    EXPECT_FALSE(merge(with, {{SHA_A, with == nullptr ? pack(MOD_A) : nullptr}, {missing, nullptr}}));
    EXPECT_EQ(log, "[sentrel/err] merge: el paquete 0123456789ab no esta ni bajado ni en el archivo local\n");
    EXPECT_TRUE(outcome.archive.empty());
  }
}

TEST_F(MergeTest, NoPartsAndNoResidentIsAnEmptyPackage) {
  ASSERT_TRUE(merge(nullptr, {}));
  EXPECT_FALSE(outcome.unchanged);
  ASSERT_NE(merged, nullptr);
  EXPECT_TRUE(merged->manifest().mods.empty());
  EXPECT_EQ(merged->header().index_offset, 64u);
  EXPECT_EQ(merged->header().index_offset + merged->header().index_size, outcome.archive.size());
}

TEST_F(MergeTest, UnreadableResidentBlobFailsTheMerge) {
  auto resident = std::make_unique<Reader>();
  ASSERT_TRUE(resident->open_memory(
      test::write_raw_package(key, {}, R"({"mods":[{"id":"m","pack_sha256":"p","entries":[
          {"path":"gone","offset":64,"size":4000}]}]})"),
      key));
  EXPECT_FALSE(merge(resident.get(), {{"p", nullptr}, {SHA_A, pack(MOD_A)}}));
  EXPECT_EQ(log, "[sentrel/err] merge: no se pudo leer el blob de m :: gone\n");
  EXPECT_TRUE(outcome.archive.empty());
  EXPECT_EQ(outcome.mods_total, 2u);  // counters keep what they reached
}

TEST(Assemble, RefusesPlansItCannotWrite) {
  ASSERT_TRUE(crypto::rng_init());
  DerivedKeys keys;
  ASSERT_TRUE(derive_keys(test::session_key(), keys));
  const Bytes short_blob(10, 0);
  // The entry is made inside the loop: GCC 12 at -O3 takes the strings of a
  // table of PlannedEntry records for uninitialised (a false report).
  struct Case {
    std::uint32_t size;
    const Bytes* bytes;
    std::size_t copies;
    std::string message;
  };
  const Case cases[] = {
      {28, nullptr, 1, "merge: entry sin origen: m :: p"},
      {28, &short_blob, 1, "merge: entry sin origen: m :: p"},
      {4294967295u, nullptr, 4, "merge: el modpack es demasiado grande"},
  };
  for (const Case& c : cases) {
    const PlannedEntry entry{"p", false, 0, c.size, nullptr, c.bytes};
    PlannedMod mod{"m", "m", "1", "", std::vector<PlannedEntry>(c.copies, entry)};
    Bytes out(5, 1);
    std::uint64_t written = 9;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(assemble({mod}, keys, out, written));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sentrel/err] " + c.message + "\n");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(written, 0u);
  }
}

TEST(MergeSelfTest, PassesAndLogsOnlyTheRefusalsItProvokes) {
  std::string message = "untouched";
  testing::internal::CaptureStderr();
  EXPECT_TRUE(merge_self_test(message));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[sentrel/err] merge: el paquete eeeeeeeeeeee no esta ni bajado ni en el archivo local\n"
            "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n"
            "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n");
  EXPECT_EQ(message, "untouched");
}

}  // namespace
}  // namespace qor::bundle
