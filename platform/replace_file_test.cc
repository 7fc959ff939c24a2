/*
 * Each test gets its own temporary directory. The tests check file contents, modes under a set
 * umask, link handling at both the temporary name and the final name, errno after a failure, and
 * the lone use of create_fresh_file.
 */
#include "platform/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/test_support.h"

namespace qor::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class ReplaceFile : public testing::Test {
 protected:
  // A name inside this test's own directory.
  fs::path path(const char* name) const { return dir_.path() / name; }

  // lstat reports a link itself rather than its target, and the mask keeps only the permission
  // bits.
  static mode_t mode_of(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
    return info.st_mode & 0777;
  }

  test::TempDir dir_;
};

TEST_F(ReplaceFile, WritesANewFileAndReplacesAnOldOneWithoutLeavingTheTemporary) {
  ASSERT_TRUE(replace_file(path("out"), as_bytes("first"), FileAccess::owner_only));
  EXPECT_EQ(read_file(path("out")), "first");
  ASSERT_TRUE(replace_file(path("out"), as_bytes("second, longer"), FileAccess::owner_only));
  EXPECT_EQ(read_file(path("out")), "second, longer");
  // A successful replace leaves no temporary behind.
  EXPECT_FALSE(fs::exists(path("out.tmp")));
}

TEST_F(ReplaceFile, OwnerOnlyIgnoresTheUmaskAndTheOtherAccessFollowsIt) {
  // With umask 022, 0666 becomes 0644, while 0600 loses nothing.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(replace_file(path("private"), as_bytes("x"), FileAccess::owner_only));
  ASSERT_TRUE(replace_file(path("shared"), as_bytes("x"), FileAccess::umask));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(path("private")), 0600u);
  EXPECT_EQ(mode_of(path("shared")), 0644u);
}

TEST_F(ReplaceFile, LinksAtEitherNameAreReplacedNotFollowed) {
  write_file(path("target"), "untouched");
  // Links sit at both the temporary name and the final name before the call.
  fs::create_symlink(path("target"), path("out.tmp"));
  fs::create_symlink(path("target"), path("out"));
  ASSERT_TRUE(replace_file(path("out"), as_bytes("new"), FileAccess::owner_only));
  EXPECT_FALSE(fs::is_symlink(path("out")));
  EXPECT_EQ(read_file(path("out")), "new");
  // Neither link was written through: the target keeps its old bytes.
  EXPECT_EQ(read_file(path("target")), "untouched");
}

TEST_F(ReplaceFile, AFailureLeavesTheOldFileAndNoTemporary) {
  fs::create_directory(path("dir"));
  errno = 0;
  // The temporary is created and written, but renaming a file over a directory fails with EISDIR.
  EXPECT_FALSE(replace_file(path("dir"), as_bytes("x"), FileAccess::owner_only));  // rename over a directory
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(fs::is_directory(path("dir")));
  // The failed rename still removes the temporary.
  EXPECT_FALSE(fs::exists(path("dir.tmp")));

  errno = 0;
  // With no parent directory, the create itself fails, and its ENOENT survives to the caller.
  EXPECT_FALSE(replace_file(path("missing/out"), as_bytes("x"), FileAccess::owner_only));
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ReplaceFile, AFreshFileStartsEmptyWhateverWasAtItsName) {
  write_file(path("stale"), "old bytes");
  const UniqueFd fd = create_fresh_file(path("stale"), FileAccess::owner_only);
  ASSERT_TRUE(fd.valid());
  // The old bytes at that name are gone as soon as the file is created.
  EXPECT_EQ(fs::file_size(path("stale")), 0u);
  ASSERT_TRUE(write_all(fd.get(), as_bytes("ok")));
  // The fresh file is itself the temporary handed to sync_and_rename.
  ASSERT_TRUE(sync_and_rename(fd.get(), path("stale"), path("final")));
  EXPECT_EQ(read_file(path("final")), "ok");
  EXPECT_FALSE(fs::exists(path("stale")));
}

}  // namespace
}  // namespace qor::platform
