/*
 * Tests the package cache on a real filesystem. Each BundleCacheTest points HOME into a fresh
 * temporary directory, so vivivada_cache_root and every path built from it land there. The cases
 * cover how paths are built, save-and-load round trips, the loader's size and magic checks, which
 * files a store removes, and what discard does when removal succeeds and when the directory
 * forbids it.
 */
#include "net/bundle_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace qor::net {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeComponent, KeepsOnlySafeBytes) {
  // Sanitising works byte by byte, so a two-byte non-ASCII sequence becomes two underscores. The
  // 80-byte cut comes before replacement: with 79 x's in front, only the sequence's first byte
  // survives the cut, giving one underscore.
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

// HOME points into a fresh directory for each test and is restored after.
class BundleCacheTest : public testing::Test {
 protected:

  static std::string package(std::size_t size) {
    // Starts with the nine bytes that the loader's magic check accepts. The filler after them is
    // arbitrary.
    std::string bytes = "QORMODPKG";
    for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>(i * 7));
    bytes.resize(size);
    return bytes;
  }

  // Valid only while HOME points at the temporary directory. "inst-1" sanitises to itself, so this
  // matches bundle_cache_file's folder.
  fs::path instance_dir() const { return vivivada_cache_root() / "inst-1"; }

  void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    test::write_file(path, content);
  }

  // Offset 8 is the last byte of the nine-byte magic, so flipping one bit there is enough for the
  // loader to refuse the file.
  void flip_byte(const fs::path& path, std::size_t offset) {
    std::string content = test::read_file(path);
    content[offset] = static_cast<char>(content[offset] ^ 0x01);
    test::write_file(path, content);
  }

  std::set<std::string> names_in(const fs::path& dir) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  }

  test::TempDir dir_;
  // Declared after dir_, so the directory exists before HOME points at it. In reverse destruction,
  // HOME is restored before the directory is removed.
  test::ScopedEnv home_{"HOME", dir_.path().string()};
};

TEST_F(BundleCacheTest, PathOfAPackageVersion) {
  // bundle_cache_file checks folders without creating them, and a missing folder counts as usable,
  // so a path under a nonexistent home is still returned.
  home_.set("/home/u");
  EXPECT_EQ(bundle_cache_file("inst-1", "r7.2"), "/home/u/.corvalinclient/vaskor-bundle-cache/inst-1/bundle-r7_2.qormodpkg");
  EXPECT_EQ(bundle_cache_file("inst-1", ""), fs::path());
  // An empty HOME differs from an unset one: the root becomes a relative path instead of empty.
  home_.set("");
  EXPECT_EQ(vivivada_cache_root(), ".corvalinclient/vaskor-bundle-cache");
  home_.set(std::nullopt);
  EXPECT_EQ(vivivada_cache_root(), fs::path());
  EXPECT_EQ(bundle_cache_file("inst-1", "r7"), fs::path());
}

TEST_F(BundleCacheTest, RoundTripLeavesNoTemporaryFile) {
  // The folders do not exist yet; the save makes them with CreateDirs::yes.
  const fs::path path = bundle_cache_file("inst-1", "r1");
  const std::string bytes = package(70009);
  save_bundle_to_cache(path, as_bytes(bytes));
  // Only the final name remains, so the .tmp file was renamed into place.
  EXPECT_EQ(names_in(instance_dir()), std::set<std::string>{"bundle-r1.qormodpkg"});
  Bytes loaded;
  ASSERT_TRUE(load_cached_bundle(path, 0, loaded));
  EXPECT_EQ(as_text(loaded), bytes);
  // The exact size must succeed as well as 0, which means any size.
  ASSERT_TRUE(load_cached_bundle(path, bytes.size(), loaded));
  EXPECT_EQ(as_text(loaded), bytes);
}

TEST_F(BundleCacheTest, LoadRejectsWrongSizeMagicAndShortFiles) {
  const fs::path path = bundle_cache_file("inst-1", "r1");
  write(path, package(1000));
  Bytes loaded;
  EXPECT_TRUE(load_cached_bundle(path, 1000, loaded));
  // A size that is off by one byte fails, and `loaded` is empty afterwards even though the
  // previous call filled it.
  EXPECT_FALSE(load_cached_bundle(path, 999, loaded));
  EXPECT_TRUE(loaded.empty());

  flip_byte(path, 8);
  EXPECT_FALSE(load_cached_bundle(path, 1000, loaded));
  EXPECT_TRUE(loaded.empty());

  // A file one byte short of the magic and an empty file both fail the magic check.
  for (const std::string_view content : {"QORMODPK", ""}) {
    write(path, content);
    EXPECT_FALSE(load_cached_bundle(path, 0, loaded)) << content.size();
  }
  // The magic alone, with nothing after it, passes: this loader checks no more than that.
  write(path, "QORMODPKG");
  EXPECT_TRUE(load_cached_bundle(path, 0, loaded));
  EXPECT_FALSE(load_cached_bundle(instance_dir() / "missing.qormodpkg", 0, loaded));
  // Opening succeeds, but the S_ISREG check refuses the directory.
  EXPECT_FALSE(load_cached_bundle(instance_dir(), 0, loaded)) << "a directory";
  EXPECT_FALSE(load_cached_bundle(fs::path(), 0, loaded));
}

TEST_F(BundleCacheTest, StoreReplacesOlderVersionsOnly) {
  // The setup holds a "bundle-" file, its leftover .tmp, an entry named exactly "bundle-", and two
  // names without the prefix. Only prefixed entries other than the target are removed.
  write(instance_dir() / "bundle-a.qormodpkg", package(20));
  write(instance_dir() / "bundle-a.qormodpkg.tmp", "half");
  write(instance_dir() / "modpack.qormodpkg", package(30));
  write(instance_dir() / "bundle-", "x");
  write(instance_dir() / "bundl", "not ours");
  save_bundle_to_cache(bundle_cache_file("inst-1", "b"), as_bytes(package(40)));
  EXPECT_EQ(names_in(instance_dir()), (std::set<std::string>{"bundl", "bundle-b.qormodpkg", "modpack.qormodpkg"}));

  // Storing under a name without the prefix still clears every "bundle-" file in the folder,
  // including the one just stored.
  save_bundle_to_cache(instance_dir() / "modpack.qormodpkg", as_bytes(package(50)));
  EXPECT_EQ(names_in(instance_dir()), (std::set<std::string>{"bundl", "modpack.qormodpkg"}));
  EXPECT_EQ(test::read_file(instance_dir() / "modpack.qormodpkg"), package(50));
}

TEST_F(BundleCacheTest, EmptyPathStoresNothing) {
  save_bundle_to_cache(bundle_cache_file("inst-1", ""), as_bytes(package(40)));
  discard_cached_bundle(fs::path());
  EXPECT_FALSE(fs::exists(vivivada_cache_root()));
}

TEST_F(BundleCacheTest, FailedStoreLeavesNoTemporaryFile) {
  // The final name is taken by a non-empty directory, so the rename fails.
  const fs::path path = bundle_cache_file("inst-1", "r1");
  // Writing a file under the final path turns that path into a non-empty directory.
  write(path / "occupied", "x");
  save_bundle_to_cache(path, as_bytes(package(40)));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // The blocking directory stays: on failure the store removes only its own temporary file.
  EXPECT_TRUE(fs::is_directory(path));
}

TEST_F(BundleCacheTest, DiscardRemovesSilently) {
  const fs::path path = bundle_cache_file("inst-1", "r1");
  write(path, package(40));
  // Capturing stderr shows that neither a successful removal nor a repeat on the now missing file
  // logs anything.
  testing::internal::CaptureStderr();
  discard_cached_bundle(path);
  discard_cached_bundle(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(BundleCacheTest, RefusedRemovalEmptiesTheFile) {
  // A directory the discarding process may not change, holding a file it may
  // write: removal is refused, truncation is not. Root ignores directory
  // permissions, so the discard runs as an unprivileged user.
  const fs::path path = bundle_cache_file("inst-1", "r1");
  write(path, package(40));
  // The temporary root must stay traversable for the child after it drops to another user, and the
  // file writable by anyone.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(path, fs::perms(0666));
  // Every cache folder becomes read-only but searchable, so unlink is refused while opening the
  // file for writing still works.
  for (fs::path p = path.parent_path(); p != dir_.path(); p = p.parent_path()) fs::permissions(p, fs::perms(0555));

  // EXPECT_EXIT runs the block in a child process, so the privilege drop does not reach the other
  // tests. The pattern requires exactly one log line on stderr.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        discard_cached_bundle(path);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^\\[sentrel/err\\] handshake: no se pudo borrar la cache local \\(Permission denied\\) — se vacia\n$");

  // Permissions are restored so the file can be inspected here and the temporary directory can be
  // removed.
  for (fs::path p = path.parent_path(); p != dir_.path(); p = p.parent_path()) fs::permissions(p, fs::perms(0755));
  EXPECT_EQ(fs::file_size(path), 0u);
  Bytes loaded;
  // The zero-byte file fails the magic check, so it counts as no cache.
  EXPECT_FALSE(load_cached_bundle(path, 0, loaded));
}

}  // namespace
}  // namespace qor::net
