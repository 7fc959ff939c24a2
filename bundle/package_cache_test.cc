/*
 * Exercises PackageCache and the PackageFile objects it stages against real folders under a
 * temporary HOME: naming, the magic check of holds_package(), housekeeping for each kind of offer,
 * resumed parts and their digests, planted links and foreign folders, falling back to memory when
 * a rename or a write fails, verified opening, the archive's three outcomes, and discarding. The
 * fixture points HOME at a fresh directory, so the cache root lands inside dir_. Tests that need a
 * file size limit or another user run that step in a child process through EXPECT_EXIT and judge
 * it by exit code and stderr.
 */
#include "bundle/package_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "bundle/test_package.h"
#include "crypto/hash.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace qor::bundle {
namespace {

namespace fs = std::filesystem;

// Two distinct 64-character strings of hex digits, the length of a SHA-256 hex digest, so one pack
// can be kept while the other is removed.
const std::string PACK_P(64, 'a');
const std::string PACK_Q(64, 'b');

// Sanitizing is per byte: "\xc3\xa9" is two bytes and gives "__", and with 79 "x" before it the
// first byte becomes the 80th "_" and the second is cut off by the limit.
TEST(SanitizeComponent, KeepsOnlySafeBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.b/c d", "a_b_c_d"},
      {"", "_"},
      {"inst-1_OK", "inst-1_OK"},
      {"..", "__"},
      {"\xc3\xa9", "__"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + "\xc3\xa9", std::string(79, 'x') + "_"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_component(text), expected) << text;
}

// HOME points into a fresh directory for each test and is restored after;
// the cache is that of instance "inst-1".
class PackageCacheTest : public testing::Test {
 protected:
  // Starts with the nine bytes "QORMODPKG", which holds_package() accepts as the magic, then fills
  // with i*7 truncated to a char; resize cuts the magic itself when size is below 9.
  static std::string package(std::size_t size) {
    std::string bytes = "QORMODPKG";
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>(i * 7));
    bytes.resize(size);
    return bytes;
  }

  // Hashes the bytes in one piece, independently of PackageFile's streaming hash, so the tests can
  // compare the two.
  static std::string sha256_hex(std::string_view bytes) {
    crypto::Digest digest{};
    EXPECT_TRUE(crypto::sha256(as_bytes(bytes), digest));
    return crypto::to_hex(digest);
  }

  // "inst-1" is already a safe component, so sanitize_component() leaves it as it is.
  fs::path instance_dir() const { return vivivada_cache_root() / "inst-1"; }

  // Plants files directly, not through the cache, so tests can set up folders before the cache has
  // made them.
  void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    qor::test::write_file(path, content);
  }

  // XOR with 0x01 changes exactly one bit; at offset 8 it breaks the last byte of the magic.
  void flip_byte(const fs::path& path, std::size_t offset) {
    std::string content = qor::test::read_file(path);
    content[offset] = static_cast<char>(content[offset] ^ 0x01);
    qor::test::write_file(path, content);
  }

  // Lists only direct entries, so a leftover subfolder such as "packs" shows up under its own
  // name.
  std::set<std::string> names_in(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  }

  // Stores `content` at `path` as a download does: staged, then moved into
  // place.
  void store(PackageCache& cache, const fs::path& path, std::string_view content) {
    // Resume::no with no hash gives a fresh part on disk each time; the checks after commit
    // confirm it stayed a file and now points at the final name.
    PackageFile file = cache.stage_download(path, Resume::no, Hash::none);
    ASSERT_TRUE(file.append(as_bytes(content)));
    ASSERT_TRUE(cache.commit(file, path));
    EXPECT_FALSE(file.in_memory());
    EXPECT_EQ(file.path(), path);
  }

  // dir_ is declared before home_, so the directory exists before HOME points at it, and HOME is
  // restored before the directory is removed.
  qor::test::TempDir dir_;
  qor::test::ScopedEnv home_{"HOME", dir_.path().string()};
};

TEST_F(PackageCacheTest, NamesOfEveryPackage) {
  // HOME names a folder that does not exist; naming still works because the constructor creates
  // nothing.
  home_.set("/home/u");
  const PackageCache cache("inst-1");
  const fs::path dir = "/home/u/.corvalinclient/vaskor-bundle-cache/inst-1";
  EXPECT_EQ(cache.dir(), dir);
  // The "." of the tag becomes "_", so "r7.2" is stored as "bundle-r7_2".
  EXPECT_EQ(cache.bundle_file("r7.2"), dir / "bundle-r7_2.qormodpkg");
  EXPECT_EQ(cache.bundle_file(""), fs::path());
  EXPECT_EQ(cache.archive_file(), dir / "modpack.qormodpkg");
  EXPECT_EQ(cache.pack_file(PACK_P), dir / ("pack-" + PACK_P + ".qormodpkg"));
  // An empty HOME yields a relative root rather than an empty one; only an unset HOME gives no
  // cache at all.
  home_.set("");
  EXPECT_EQ(vivivada_cache_root(), ".corvalinclient/vaskor-bundle-cache");
  home_.set(std::nullopt);
  EXPECT_EQ(vivivada_cache_root(), fs::path());
  const PackageCache none("inst-1");
  EXPECT_EQ(none.dir(), fs::path());
  EXPECT_FALSE(none.writable());
  EXPECT_EQ(none.bundle_file("r7"), fs::path());
  EXPECT_EQ(none.archive_file(), fs::path());
}

TEST_F(PackageCacheTest, StoredPackageIsOwnerOnlyAndLeavesNoStagingFile) {
  PackageCache cache("inst-1");
  const fs::path path = cache.bundle_file("r1");
  const std::string bytes = package(70009);
  store(cache, path, bytes);
  // Only the final name is left: the ".part" was renamed, not copied.
  EXPECT_EQ(names_in(instance_dir()), std::set<std::string>{"bundle-r1.qormodpkg"});
  EXPECT_EQ(qor::test::read_file(path), bytes);
  EXPECT_TRUE(cache.holds_package(path, 0));
  EXPECT_TRUE(cache.holds_package(path, bytes.size()));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Walks up from the instance folder and stops before HOME, checking inst-1, vaskor-bundle-cache
  // and .corvalinclient are each 0700.
  for (fs::path folder = instance_dir(); folder != dir_.path(); folder = folder.parent_path()) {
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
  }
}

TEST_F(PackageCacheTest, HoldsOnlyWholePlausiblePackages) {
  const PackageCache cache("inst-1");
  const fs::path path = cache.bundle_file("r1");
  write(path, package(1000));
  EXPECT_TRUE(cache.holds_package(path, 1000));
  // One byte short of the expected size is enough to reject the file.
  EXPECT_FALSE(cache.holds_package(path, 999));

  flip_byte(path, 8);
  EXPECT_FALSE(cache.holds_package(path, 1000));

  // Eight bytes of the magic, or nothing at all, is not a package; exactly the nine-byte magic
  // with size 0 (any size) is.
  for (const std::string_view content : {"QORMODPK", ""}) {
    write(path, content);
    EXPECT_FALSE(cache.holds_package(path, 0)) << content.size();
  }
  write(path, "QORMODPKG");
  EXPECT_TRUE(cache.holds_package(path, 0));
  EXPECT_FALSE(cache.holds_package(instance_dir() / "missing.qormodpkg", 0));
  EXPECT_FALSE(cache.holds_package(instance_dir(), 0)) << "a directory";
  EXPECT_FALSE(cache.holds_package(fs::path(), 0));
  // The link points at a file that passes, yet it is rejected because links are not followed.
  fs::create_symlink(path, instance_dir() / "link.qormodpkg");
  EXPECT_FALSE(cache.holds_package(instance_dir() / "link.qormodpkg", 0)) << "a link";
  // A check that opened the FIFO for reading would wait for a writer and hang this test.
  ASSERT_EQ(::mkfifo((instance_dir() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(cache.holds_package(instance_dir() / "fifo", 0)) << "a FIFO, without blocking";
}

// What each offer's housekeeping leaves of the same folder.
TEST_F(PackageCacheTest, HousekeepingKeepsWhatTheOfferNeeds) {
  // "bundle-" is removed in every case; "x.tmp" and the ".tmp" of the archive go too, while ".tmp"
  // and ".part" alone are not this cache's names and stay.
  const std::vector<std::string> planted = {
      "bundle-a.qormodpkg", "bundle-a.qormodpkg.part", "bundle-b.qormodpkg", "bundle-b.qormodpkg.part",
      "bundle-",  // a name of ours too
      "modpack.qormodpkg", "modpack.qormodpkg.tmp", "x.tmp", ".tmp", ".part",
      "pack-" + PACK_P + ".qormodpkg", "pack-" + PACK_P + ".qormodpkg.part", "pack-" + PACK_Q + ".qormodpkg.part",
      "bundl", "notes.txt", "packs/m1.pack"};
  struct Case {
    const char* offer;
    std::function<void(const PackageCache&)> tidy;
    std::set<std::string> left;
  };
  // Names every case leaves: the files that are not this cache's, plus the merged archive, which
  // housekeeping never removes.
  const std::set<std::string> foreign = {".tmp", ".part", "bundl", "notes.txt", "modpack.qormodpkg"};
  auto with = [&foreign](std::set<std::string> names) {
    names.insert(foreign.begin(), foreign.end());
    return names;
  };
  // Without resuming, b's part goes as well; with one pack to merge, P's file and part stay while
  // Q's part goes; with nothing to merge, only the common names remain.
  const Case cases[] = {
      {"single package b", [](const PackageCache& c) { c.keep_only_bundle("b", Resume::yes); },
       with({"bundle-b.qormodpkg", "bundle-b.qormodpkg.part"})},
      {"single package b, no resuming", [](const PackageCache& c) { c.keep_only_bundle("b", Resume::no); },
       with({"bundle-b.qormodpkg"})},
      {"modpack of P", [](const PackageCache& c) { c.keep_only_packs({PACK_P}); },
       with({"pack-" + PACK_P + ".qormodpkg", "pack-" + PACK_P + ".qormodpkg.part"})},
      {"modpack merged", [](const PackageCache& c) { c.keep_only_packs({}); }, with({})},
  };
  for (const Case& c : cases) {
    // The folder is rebuilt for each case, so one case's removals cannot hide another's.
    fs::remove_all(instance_dir());
    for (const std::string& name : planted) write(instance_dir() / name, "old");
    const PackageCache cache("inst-1");
    c.tidy(cache);
    EXPECT_EQ(names_in(instance_dir()), c.left) << c.offer;
  }
}

// A file link named like a bundle and a directory link named "packs" are both removed, and the
// target they point at keeps its content.
TEST_F(PackageCacheTest, HousekeepingRemovesLinksNotWhatTheyPointAt) {
  const fs::path elsewhere = dir_ / "elsewhere";
  write(elsewhere / "keep.bin", "not ours");
  fs::create_directories(instance_dir());
  fs::create_symlink(elsewhere / "keep.bin", instance_dir() / "bundle-old.qormodpkg");
  fs::create_directory_symlink(elsewhere, instance_dir() / "packs");
  PackageCache("inst-1").keep_only_bundle("new", Resume::yes);
  EXPECT_TRUE(names_in(instance_dir()).empty());
  EXPECT_EQ(qor::test::read_file(elsewhere / "keep.bin"), "not ours");
}

// The empty tag gives an empty final path, so the download stays in memory although HOME is set,
// and commit keeps it there and still succeeds.
TEST_F(PackageCacheTest, WithoutATagOrAFolderEverythingStaysInMemory) {
  PackageCache cache("inst-1");
  PackageFile file = cache.stage_download(cache.bundle_file(""), Resume::yes, Hash::none);
  EXPECT_TRUE(file.in_memory());
  ASSERT_TRUE(file.append(as_bytes(package(40))));
  EXPECT_TRUE(cache.commit(file, cache.bundle_file("")));
  EXPECT_TRUE(file.in_memory());
  EXPECT_EQ(as_text(file.take_bytes()), package(40));
  cache.discard(fs::path());
  // Nothing was written, so not even the cache root was created.
  EXPECT_FALSE(fs::exists(vivivada_cache_root()));

  home_.set(std::nullopt);
  PackageCache none("inst-1");
  EXPECT_TRUE(none.stage_archive().in_memory());
}

TEST_F(PackageCacheTest, PartsGoOnWhereTheyStoppedAndTheDigestCoversThem) {
  PackageCache cache("inst-1");
  const fs::path final_path = cache.pack_file(PACK_P);
  const fs::path part = final_path.string() + ".part";
  // 3 << 20 is 3,145,728 bytes: 1,500,000 arrive in the first attempt and the other 1,645,728
  // after resuming.
  const std::string whole = package(3 << 20);
  {
    PackageFile first = cache.stage_download(final_path, Resume::yes, Hash::sha256);
    EXPECT_EQ(first.size(), 0u);
    ASSERT_TRUE(first.append(as_bytes(whole).first(1'500'000)));
    ASSERT_TRUE(first.flush());
  }  // a cut transfer: the part stays
  EXPECT_EQ(fs::file_size(part), 1'500'000u);

  // Resuming starts at the part's size and re-reads those 1,500,000 bytes into the hash, so the
  // final digest equals that of the whole package.
  PackageFile again = cache.stage_download(final_path, Resume::yes, Hash::sha256);
  EXPECT_FALSE(again.in_memory());
  ASSERT_EQ(again.size(), 1'500'000u);
  ASSERT_TRUE(again.append(as_bytes(whole).subspan(1'500'000)));
  crypto::Digest digest{};
  ASSERT_TRUE(again.digest(digest));
  EXPECT_EQ(crypto::to_hex(digest), sha256_hex(whole));
  ASSERT_TRUE(cache.commit(again, final_path));
  EXPECT_EQ(qor::test::read_file(final_path), whole);
  EXPECT_FALSE(fs::exists(part));

  // A checked pack that was not merged yet is one whole part, checked again.
  PackageFile finished = cache.stage_download(final_path, Resume::yes, Hash::sha256);
  EXPECT_EQ(finished.size(), whole.size());
  ASSERT_TRUE(finished.digest(digest));
  EXPECT_EQ(crypto::to_hex(digest), sha256_hex(whole));
  EXPECT_FALSE(fs::exists(final_path));
  ASSERT_TRUE(cache.commit(finished, final_path));

  // Without resuming, nothing held before counts.
  write(part, "stale");
  // With Resume::no the stale part is truncated to 0 rather than resumed.
  EXPECT_EQ(cache.stage_download(final_path, Resume::no, Hash::sha256).size(), 0u);
  EXPECT_EQ(fs::file_size(part), 0u);
}

// Links pointing outside the folder sit at both staging names; staging must replace them, not
// write through them.
TEST_F(PackageCacheTest, PlantedLinksAtStagingNamesAreNotFollowed) {
  PackageCache cache("inst-1");
  const fs::path outside = dir_ / "outside.bin";
  qor::test::write_file(outside, "outside");
  fs::create_directories(instance_dir());
  const fs::path bundle = cache.bundle_file("r1");
  fs::create_symlink(outside, bundle.string() + ".part");
  fs::create_symlink(outside, cache.archive_file().string() + ".tmp");

  PackageFile download = cache.stage_download(bundle, Resume::yes, Hash::none);
  // The seven bytes of the link's target are not counted as already downloaded.
  EXPECT_EQ(download.size(), 0u) << "the link's target does not count as a part";
  ASSERT_TRUE(download.append(as_bytes(package(100))));
  ASSERT_TRUE(cache.commit(download, bundle));
  PackageFile archive = cache.stage_archive();
  EXPECT_FALSE(archive.in_memory());
  ASSERT_TRUE(archive.append(as_bytes(package(50))));
  ASSERT_TRUE(cache.commit(archive, cache.archive_file()));

  // The outside file is untouched and both final names are real files, not links.
  EXPECT_EQ(qor::test::read_file(outside), "outside");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(bundle)));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache.archive_file())));
  EXPECT_EQ(names_in(instance_dir()), (std::set<std::string>{"bundle-r1.qormodpkg", "modpack.qormodpkg"}));
}

TEST_F(PackageCacheTest, FoldersThatAreNotOwnDirectoriesAreNotUsed) {
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(vivivada_cache_root());
  // The instance folder is a link to another directory, which the constructor must refuse, with
  // one logged line.
  fs::create_directory_symlink(elsewhere, instance_dir());
  qor::test::CapturedStderr captured_stderr;
  PackageCache cache("inst-1");
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] cache: " + instance_dir().string() + " no es un directorio propio (¿enlace?) — no se usa\n");
  EXPECT_EQ(cache.dir(), fs::path());
  EXPECT_TRUE(cache.stage_download(cache.bundle_file("r1"), Resume::yes, Hash::none).in_memory());
  // Nothing was written through the link into the directory it points at.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The final name is taken by a non-empty directory, so the rename fails: the
// package is kept in memory instead and no staging file is left.
TEST_F(PackageCacheTest, FailedRenameKeepsThePackageInMemory) {
  PackageCache cache("inst-1");
  const fs::path path = cache.bundle_file("r1");
  // A non-empty directory at the final name makes the rename fail.
  write(path / "occupied", "x");
  PackageFile file = cache.stage_download(path, Resume::no, Hash::none);
  ASSERT_TRUE(file.append(as_bytes(package(40))));
  qor::test::CapturedStderr captured_stderr;
  // Commit still reports success because the bytes moved to memory; the part file is gone and the
  // cache stops writing.
  EXPECT_TRUE(cache.commit(file, path));
  const std::string log = captured_stderr.take();
  EXPECT_NE(log.find("— los paquetes se sirven desde memoria"), std::string::npos) << log;
  EXPECT_TRUE(file.in_memory());
  EXPECT_EQ(as_text(file.take_bytes()), package(40));
  EXPECT_FALSE(fs::exists(path.string() + ".part"));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(cache.writable());
}

// In a child process whose files may not grow past 1 MiB (a full disk as a
// writer meets it): writes a package of `whole` and exits 0 when it arrived
// whole in memory with no file left.
[[noreturn]] void write_past_a_full_disk(const std::string& whole, std::string_view sha256) {
  PackageCache cache("inst-1");
  const fs::path path = cache.bundle_file("r1");
  PackageFile file = cache.stage_download(path, Resume::no, Hash::sha256);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 1 << 20;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(3);
  // Appends 5 MiB in pieces of 300,000 bytes: the file stops growing at 1 MiB, the package falls
  // back to memory, and later pieces go there; the streaming digest must still match the whole.
  for (std::size_t at = 0; at < whole.size(); at += 300'000) {
    if (!file.append(as_bytes(whole).subspan(at, std::min<std::size_t>(300'000, whole.size() - at)))) std::_Exit(4);
  }
  crypto::Digest digest{};
  const bool whole_in_memory = file.in_memory() && cache.commit(file, path) && file.digest(digest) &&
                               crypto::to_hex(digest) == sha256 && as_text(file.take_bytes()) == whole;
  const bool nothing_left = !fs::exists(path.string() + ".part") && !fs::exists(path);
  // Exit codes 3, 4 and 5 tell which step failed; after the fallback even a new archive is staged
  // in memory.
  std::_Exit(whole_in_memory && nothing_left && !cache.writable() && cache.stage_archive().in_memory() ? 0 : 5);
}

// The file's bytes move to memory, the package goes on there, and one line
// says so however many writes fail.
TEST_F(PackageCacheTest, AFullDiskMovesThePackageToMemoryWithOneLine) {
  const std::string whole = package(5 << 20);
  // The anchored pattern admits exactly one stderr line, although several writes fail.
  EXPECT_EXIT(write_past_a_full_disk(whole, sha256_hex(whole)), testing::ExitedWithCode(0),
              "^\\[sentrel/err\\] cache: .*/inst-1 \\(File too large\\) — los paquetes se sirven desde memoria\n$");
}

TEST_F(PackageCacheTest, OpensVerifiedPackagesFromTheirFiles) {
  // The package is written under key 5; key 6 must fail its HMAC check.
  const test::SessionKey key = test::session_key(5);
  const Bytes bytes = test::write_package(key, {{"m", {{"f.txt", "hello"}}}});
  PackageCache cache("inst-1");
  const fs::path path = cache.bundle_file("r1");
  store(cache, path, as_text(bytes));
  const std::unique_ptr<Reader> reader = cache.open(path, key);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->kind(), Reader::Kind::file);
  // Removing the name does not close the descriptor the reader already holds, so entries can still
  // be read.
  fs::remove(path);  // the open file serves on
  Bytes out;
  ASSERT_TRUE(reader->read_entry_by_path("m", "f.txt", out));
  EXPECT_EQ(as_text(out), "hello");

  store(cache, path, as_text(bytes));
  fs::create_symlink(path, instance_dir() / "link.qormodpkg");
  qor::test::CapturedStderr captured_stderr;
  // The link is refused at open, and the wrong key fails at verification; each logs its own line.
  EXPECT_EQ(cache.open(instance_dir() / "link.qormodpkg", key), nullptr);
  EXPECT_EQ(cache.open(path, test::session_key(6)), nullptr);
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] Reader: no se pudo abrir " + (instance_dir() / "link.qormodpkg").string() +
                "\n[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n");
}

TEST_F(PackageCacheTest, ArchiveIsAbsentVerifiedOrDiscarded) {
  const test::SessionKey key = test::session_key(5);
  PackageCache cache("inst-1");
  EXPECT_EQ(cache.load_archive(key), PackageCache::Archive::absent);
  EXPECT_EQ(cache.archive(), nullptr);

  // The archive names PACK_P as its mod's pack, which the loaded manifest must report back.
  store(cache, cache.archive_file(), as_text(test::write_package(key, {{"m", {{"f", "x"}}, "1", PACK_P}})));
  ASSERT_EQ(cache.load_archive(key), PackageCache::Archive::verified);
  ASSERT_NE(cache.archive(), nullptr);
  EXPECT_EQ(cache.archive()->manifest().mods.at(0).pack_sha256, PACK_P);
  // forget_archive() leaves the file in place, which is why the next load finds it and judges it
  // under the other key.
  cache.forget_archive();
  EXPECT_EQ(cache.archive(), nullptr);

  qor::test::CapturedStderr captured_stderr;
  EXPECT_EQ(cache.load_archive(test::session_key(6)), PackageCache::Archive::invalid);
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n"
            "[sentrel/err] handshake: el .qormodpkg local no verifica con la key actual — se descarta y se baja de "
            "nuevo\n");
  EXPECT_EQ(cache.archive(), nullptr);
  // An archive that fails verification is deleted, so the next run downloads it again.
  EXPECT_FALSE(fs::exists(cache.archive_file()));
}

TEST_F(PackageCacheTest, DiscardRemovesSilently) {
  PackageCache cache("inst-1");
  const fs::path path = cache.bundle_file("r1");
  write(path, package(40));
  qor::test::CapturedStderr captured_stderr;
  cache.discard(path);
  // A second discard of the now missing file logs nothing either.
  cache.discard(path);
  EXPECT_EQ(captured_stderr.take(), "");
  EXPECT_FALSE(fs::exists(path));

  PackageFile staged = cache.stage_download(path, Resume::no, Hash::none);
  ASSERT_TRUE(staged.append(as_bytes(package(40))));
  ASSERT_TRUE(staged.flush());
  // Discarding a staged download removes its part, leaving the folder empty.
  cache.discard(staged);
  EXPECT_TRUE(names_in(instance_dir()).empty());
}

TEST_F(PackageCacheTest, RefusedRemovalEmptiesTheFile) {
  // A directory the discarding process may not change, holding a file it may
  // write: removal is refused, truncation is not. Root ignores directory
  // permissions, so the discard runs as an unprivileged user.
  PackageCache cache("inst-1");
  const fs::path path = cache.bundle_file("r1");
  write(path, package(40));
  // HOME is 0755 so the process that runs the discard can reach the folder; the file is 0666 so it
  // may truncate it; the folders below are 0555, which forbids removal.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(path, fs::perms(0666));
  for (fs::path p = path.parent_path(); p != dir_.path(); p = p.parent_path()) fs::permissions(p, fs::perms(0555));

  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        cache.discard(path);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^\\[sentrel/err\\] handshake: no se pudo borrar la cache local \\(Permission denied\\) — se vacia\n$");

  // Permissions are restored so the temporary directory can be removed after the test.
  for (fs::path p = path.parent_path(); p != dir_.path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(cache.holds_package(path, 0));
}

}  // namespace
}  // namespace qor::bundle
