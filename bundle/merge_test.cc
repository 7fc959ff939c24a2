/*
 * Tests merge_modpack, plan_merge and write_merge on packages built with one fixed session key.
 * Each part pairs a pack hash with either a downloaded pack's reader or nullptr; nullptr means the
 * mod must be taken from the resident archive. The fixture's merge captures stderr into log,
 * writes into archive and opens any non-empty result as merged. Tests then check the outcome
 * counters, the mod order, the files served and the stored blob bytes. Most resident archives come
 * from a first merge of A, B and C.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bundle/format.h"
#include "bundle/merge.h"
#include "bundle/merge_self_test.h"
#include "bundle/package_cache.h"
#include "bundle/test_package.h"
#include "bundle/writer.h"
#include "crypto/random.h"
#include "platform/stop.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace qor::bundle {
namespace {

using test::TestMod;

// Each hash is 64 copies of one character, so ids() can tell packs apart by their first character
// alone.
const std::string SHA_A(64, 'a');
const std::string SHA_B(64, 'b');
const std::string SHA_C(64, 'c');
const std::string SHA_B2(64, '2');

const TestMod MOD_A{"mod-a", {{"a/A.class", std::string(700, 'A')}, {"a/data.bin", "aa"}}};
const TestMod MOD_B{"mod-b", {{"b/B.class", "bbb"}}};
// Same id as MOD_B but with different files, an extra entry and version 2.0, so replacing B
// changes both the entry count and the version.
const TestMod MOD_B2{"mod-b", {{"b/B.class", "new b"}, {"b/extra", "+"}}, "2.0"};
const TestMod MOD_C{"mod-c", {{"c/1", "c1"}, {"c/2", "c2"}, {"c/3", std::string(90, 'c')}}};

class MergeTest : public testing::Test {
 protected:
  Reader* pack(const TestMod& mod) {
    // Readers are kept in packs so they outlive the merge that reads them; packs[i] is the i-th
    // pack made in a test.
    auto& reader = packs.emplace_back(std::make_unique<Reader>());
    EXPECT_TRUE(reader->open_memory(test::write_package(key, {mod}), key));
    return reader.get();
  }

  // Merges into memory and keeps the log; opens the archive (if any) as
  // `merged`.
  bool merge(const Reader* resident, const std::vector<ModpackPart>& parts) {
    qor::test::CapturedStderr captured_stderr;
    const bool ok = merge_modpack(resident, parts, key, archive, outcome);
    log = captured_stderr.take();
    // An unchanged merge leaves archive empty, and then merged stays null.
    merged = archive.empty() ? nullptr : open_copy(archive, key);
    return ok;
  }

  // The resident archive of a first merge of A, B and C.
  std::unique_ptr<Reader> resident_abc() {
    EXPECT_TRUE(merge(nullptr, {{SHA_A, pack(MOD_A)}, {SHA_B, pack(MOD_B)}, {SHA_C, pack(MOD_C)}}));
    // Takes the merged archive out of the fixture so the next merge() can overwrite merged without
    // destroying the resident archive.
    return std::move(merged);
  }

  static std::string content(const Reader& reader, std::string_view mod, std::string_view path) {
    Bytes out;
    // A failed read gives "<failed>", which never equals expected content, so the EXPECT_EQ shows
    // the path instead of aborting.
    return reader.read_entry_by_path(mod, path, out) ? std::string(as_text(out)) : "<failed>";
  }

  static void expect_serves(const Reader& reader, const TestMod& mod) {
    // Streams the path into the failure message, so a mismatch names the file.
    for (const auto& file : mod.files) EXPECT_EQ(content(reader, mod.id, file.path), file.content) << file.path;
  }

  // The sealed blob bytes of an entry, as stored.
  static Bytes blob(const Reader& reader, std::string_view mod, std::size_t entry) {
    // Dereferences find_mod without a check, so the mod must exist and entry must be in range.
    const Entry& e = reader.find_mod(mod)->entries[entry];
    Bytes bytes(e.size);
    EXPECT_TRUE(reader.read_at(e.offset, e.size, bytes.data()));
    return bytes;
  }

  static std::vector<std::string> ids(const Reader& reader) {
    std::vector<std::string> out;
    // Shows each mod as id@first hash character, for example "mod-b@2" for SHA_B2, so order,
    // duplicates and replacements show in one vector.
    for (const Mod& mod : reader.manifest().mods) out.push_back(mod.id + "@" + mod.pack_sha256.substr(0, 1));
    return out;
  }

  test::SessionKey key = test::session_key(3);
  std::vector<std::unique_ptr<Reader>> packs;
  MergeOutcome outcome;
  Bytes archive;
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
  // Six entries: two in A, one in B and three in C.
  EXPECT_EQ(outcome.entries_total, 6u);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-a@a", "mod-b@b", "mod-c@c"}));
  expect_serves(*merged, MOD_A);
  expect_serves(*merged, MOD_B);
  expect_serves(*merged, MOD_C);
  // The first blob starts right after the 64-byte header, the same offset the empty package uses
  // for its index.
  EXPECT_EQ(merged->find_mod("mod-a")->entries[0].offset, 64u);
  EXPECT_TRUE(merged->find_mod("mod-a")->entries[0].is_class);
  // Compares sealed bytes with the third pack made here, C's: equal bytes show the blob was
  // copied, not decrypted and sealed again.
  EXPECT_EQ(blob(*merged, "mod-c", 2), blob(*packs[2], "mod-c", 2));  // copied, not re-sealed
}

TEST_F(MergeTest, NothingDownloadedAndEverythingResidentIsUnchanged) {
  auto resident = resident_abc();
  // Every part is nullptr and matches the resident archive in the same order, so nothing is
  // written.
  ASSERT_TRUE(merge(resident.get(), {{SHA_A, nullptr}, {SHA_B, nullptr}, {SHA_C, nullptr}}));
  EXPECT_TRUE(outcome.unchanged);
  EXPECT_TRUE(archive.empty());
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
  // Seven entries: A's two, B2's two and C's three.
  EXPECT_EQ(outcome.entries_total, 7u);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-a@a", "mod-b@2", "mod-c@c"}));
  EXPECT_EQ(merged->find_mod("mod-b")->version, "2.0");
  expect_serves(*merged, MOD_B2);
  expect_serves(*merged, MOD_A);
  expect_serves(*merged, MOD_C);
  // C's blobs match the resident archive's byte for byte, so reused mods are copied as stored.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(blob(*merged, "mod-c", i), blob(*resident, "mod-c", i));
}

TEST_F(MergeTest, DroppedPackIsLeftOut) {
  auto resident = resident_abc();
  // The parts also reverse C and A; the merged manifest follows the order of the parts, not the
  // resident archive's order.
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
  // The duplicate stays, so the merged manifest lists mod-a twice.
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-a@a", "mod-a@a", "mod-b@b"}));
}

TEST_F(MergeTest, ResidentModWithoutPackIdentityForcesARewrite) {
  auto resident = std::make_unique<Reader>();
  // The "loose" mod has no pack hash, so no part can claim it. Its presence alone stops the merge
  // from counting as unchanged.
  ASSERT_TRUE(resident->open_memory(test::write_package(key, {{"mod-a", {{"f", "1"}}, "1.0", SHA_A},
                                                              {"loose", {{"g", "2"}}}}),
                                    key));
  ASSERT_TRUE(merge(resident.get(), {{SHA_A, nullptr}}));
  EXPECT_FALSE(outcome.unchanged);
  ASSERT_NE(merged, nullptr);
  // The loose mod is dropped from the rewrite.
  EXPECT_EQ(ids(*merged), (std::vector<std::string>{"mod-a@a"}));
}

TEST_F(MergeTest, MissingPackFailsNamingTwelveCharacters) {
  // Only the first twelve characters should appear in the log line.
  const std::string missing = "0123456789abcdef" + std::string(48, 'f');
  auto resident = resident_abc();
  // Runs once with the resident archive and once without; without it, A must come from a
  // downloaded pack.
  for (const Reader* with : {resident.get(), static_cast<Reader*>(nullptr)}) {
    EXPECT_FALSE(merge(with, {{SHA_A, with == nullptr ? pack(MOD_A) : nullptr}, {missing, nullptr}}));
    EXPECT_EQ(log, "[sentrel/err] merge: el paquete 0123456789ab no esta ni bajado ni en el archivo local\n");
    // A failed merge leaves no archive.
    EXPECT_TRUE(archive.empty());
  }
}

TEST_F(MergeTest, NoPartsAndNoResidentIsAnEmptyPackage) {
  ASSERT_TRUE(merge(nullptr, {}));
  EXPECT_FALSE(outcome.unchanged);
  ASSERT_NE(merged, nullptr);
  EXPECT_TRUE(merged->manifest().mods.empty());
  EXPECT_EQ(merged->header().index_offset, 64u);
  // An empty package is just the header followed by the index, which ends the file.
  EXPECT_EQ(merged->header().index_offset + merged->header().index_size, archive.size());
}

TEST_F(MergeTest, UnreadableResidentBlobFailsTheMerge) {
  auto resident = std::make_unique<Reader>();
  ASSERT_TRUE(resident->open_memory(
      test::write_raw_package(key, {}, R"({"mods":[{"id":"m","pack_sha256":"p","entries":[
          {"path":"gone","offset":64,"size":4000}]}]})"),
      key));
  // "p" matches the resident mod's pack_sha256, so the merge tries to copy the blob that cannot be
  // read.
  EXPECT_FALSE(merge(resident.get(), {{"p", nullptr}, {SHA_A, pack(MOD_A)}}));
  EXPECT_EQ(log, "[sentrel/err] merge: no se pudo leer el blob de m :: gone\n");
  EXPECT_TRUE(archive.empty());
  EXPECT_EQ(outcome.mods_total, 2u);  // counters keep what they reached
}

// Packs and resident archive read from files, the archive written to a
// file: blobs longer than one copy piece and runs of them across pieces.
TEST_F(MergeTest, MergesFromFilesIntoAFile) {
  const TestMod big_a{"mod-a", {{"a/1", std::string(700'000, '1')}, {"a/2", std::string(900'000, '2')}}};
  const TestMod big_b{"mod-b", {{"b/1", std::string(1'300'000, 'b')}, {"b/2", "small"}}};
  qor::test::TempDir dir;
  // The cache root is found from HOME, so pointing HOME at the temporary folder keeps the cache
  // inside it.
  qor::test::ScopedEnv home("HOME", dir.path().string());
  auto from_file = [&](const std::string& name, const Bytes& bytes) {
    qor::test::write_file(dir / name, as_text(bytes));
    auto reader = std::make_unique<Reader>();
    EXPECT_TRUE(reader->open(dir / name, key));
    return reader;
  };
  const auto a = from_file("a.pack", test::write_package(key, {big_a}));
  const auto c = from_file("c.pack", test::write_package(key, {MOD_C}));
  Bytes resident_bytes;
  // A first merge of A and C into memory produces the resident archive, which is then read back
  // from a file.
  ASSERT_TRUE(merge_modpack(nullptr, {{SHA_A, a.get()}, {SHA_C, c.get()}}, key, resident_bytes, outcome));
  const auto resident = from_file("resident", resident_bytes);
  const auto b = from_file("b.pack", test::write_package(key, {big_b}));

  // The constructor does not create folders; stage_archive creates them on first use, under the
  // HOME set above.
  PackageCache cache("inst-1");
  PackageFile file = cache.stage_archive();
  // Ensures the merge really writes to a file rather than falling back to memory.
  ASSERT_FALSE(file.in_memory());
  ASSERT_TRUE(merge_modpack(resident.get(), {{SHA_C, nullptr}, {SHA_B, b.get()}, {SHA_A, nullptr}}, key, file,
                            outcome));
  EXPECT_EQ(outcome.mods_reused, 2u);
  // Commit renames the staged temporary file to the archive path; the archive is read from there.
  ASSERT_TRUE(cache.commit(file, cache.archive_file()));
  Reader written;
  ASSERT_TRUE(written.open(cache.archive_file(), key));
  EXPECT_EQ(ids(written), (std::vector<std::string>{"mod-c@c", "mod-b@b", "mod-a@a"}));
  expect_serves(written, MOD_C);
  expect_serves(written, big_b);
  expect_serves(written, big_a);
  EXPECT_EQ(written.header().index_offset + written.header().index_size, written.size());
}

TEST_F(MergeTest, AStopRequestEndsTheCopy) {
  // The stop is requested before the merge and cleared right after, so the copy stops at once and
  // later tests are unaffected.
  platform::request_stop();
  const bool ok = merge(nullptr, {{SHA_A, pack(MOD_A)}});
  platform::clear_stop_for_testing();
  EXPECT_FALSE(ok);
  EXPECT_EQ(log, "[sentrel/err] merge: interrumpida, el proceso se está deteniendo\n");
  EXPECT_TRUE(archive.empty());
}

// plan_merge decides unchanged without writing anything; write_merge then writes the second plan,
// since each plan_merge call replaces plan.
TEST_F(MergeTest, PlanSaysUnchangedBeforeAnythingIsWritten) {
  auto resident = resident_abc();
  std::vector<PlannedMod> plan;
  ASSERT_TRUE(plan_merge(resident.get(), {{SHA_A, nullptr}, {SHA_B, nullptr}, {SHA_C, nullptr}}, plan, outcome));
  EXPECT_TRUE(outcome.unchanged);
  ASSERT_TRUE(plan_merge(resident.get(), {{SHA_A, nullptr}, {SHA_B2, pack(MOD_B2)}}, plan, outcome));
  EXPECT_FALSE(outcome.unchanged);
  // A default PackageFile is filled in memory, and take_bytes hands the result to open_copy.
  PackageFile file;
  ASSERT_TRUE(write_merge(plan, key, file, outcome));
  const auto written = open_copy(file.take_bytes(), key);
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(ids(*written), (std::vector<std::string>{"mod-a@a", "mod-b@2"}));
}

// The self-test provokes one missing pack and two packages that fail verification, and logs
// nothing else.
TEST(MergeSelfTest, PassesAndLogsOnlyTheRefusalsItProvokes) {
  std::string message = "untouched";
  qor::test::CapturedStderr captured_stderr;
  EXPECT_TRUE(merge_self_test(message));
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] merge: el paquete eeeeeeeeeeee no esta ni bajado ni en el archivo local\n"
            "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n"
            "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n");
  // A passing self-test leaves message as it was.
  EXPECT_EQ(message, "untouched");
}

}  // namespace
}  // namespace qor::bundle
