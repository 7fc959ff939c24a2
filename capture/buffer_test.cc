// The byte buffers and the file access shared by both container writers.
#include "capture/buffer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "capture/file.h"
#include "capture/test_support.h"
#include "tests/support/test_support.h"

namespace qor::capture {
namespace {

using qor::test::read_file;
using qor::test::TempDir;
using qor::test::write_file;
using test::text;

// require must stay silent when the condition holds and throw its own message word for word when
// it does not.
TEST(Buffer, RequireThrowsItsMessageOnlyWhenFalse) {
  EXPECT_NO_THROW(require(true, "unused"));
  EXPECT_FAILS_WITH(require(false, "Seek failed"), "Seek failed");
}

TEST(Buffer, IntegerIsBigEndianAtItsWidth) {
  // The value fills the low bytes and is left-padded with zeros to the width, so 0x1234 at width 4
  // becomes 00 00 12 34.
  EXPECT_EQ(integer(0x1234, 2), (Bytes{0x12, 0x34}));
  EXPECT_EQ(integer(0x1234, 4), (Bytes{0, 0, 0x12, 0x34}));
  EXPECT_EQ(integer(0xFF, 1), (Bytes{0xFF}));
  EXPECT_EQ(integer(std::numeric_limits<std::uint64_t>::max(), 8), Bytes(8, 0xFF));
  // 0x100 needs two bytes and 0x1'0000'0000 needs five, so neither fits its width. Widths 0 and 9
  // lie outside 1 to 8 and fail even for the value 0.
  for (const auto& [value, width] :
       {std::pair<std::uint64_t, std::size_t>{0x100, 1}, {0x1'0000'0000, 4}, {0, 0}, {0, 9}}) {
    EXPECT_FAILS_WITH(integer(value, width), "Integer overflow") << value << " in " << width;
  }
}

TEST(Buffer, AppendStopsAtTheLimitAndLeavesTheDestinationUnchanged) {
  // The limit is inclusive. From MAX_BUFFER - 1 bytes, appending two would reach MAX_BUFFER + 1
  // and is refused with the size kept, while appending one lands exactly on MAX_BUFFER.
  Bytes destination(MAX_BUFFER - 1, 0);
  EXPECT_FAILS_WITH(append(destination, Bytes{1, 2}), "Metadata exceeds limit");
  EXPECT_EQ(destination.size(), MAX_BUFFER - 1);
  append(destination, Bytes{7});
  EXPECT_EQ(destination.size(), MAX_BUFFER);
  EXPECT_EQ(destination.back(), 7);
}

TEST(Buffer, SliceCopiesOnlyRangesInsideTheBuffer) {
  const Bytes buffer{1, 2, 3, 4};
  EXPECT_EQ(slice(buffer, 1, 2), (Bytes{2, 3}));
  // An offset equal to the size with length 0 is an empty range at the end, and it is accepted.
  EXPECT_EQ(slice(buffer, 4, 0), Bytes{});
  // {3, 2} ends one byte past the end, and {5, 0} starts past it despite its zero length. In {1,
  // max}, offset plus length wraps around 64 bits, so a check that only adds them would let it
  // through.
  for (const auto& [offset, length] : {std::pair<std::uint64_t, std::uint64_t>{3, 2},
                                       {5, 0},
                                       {1, std::numeric_limits<std::uint64_t>::max()}}) {
    EXPECT_FAILS_WITH(slice(buffer, offset, length), "Invalid metadata range") << offset;
  }
}

class FileAccess : public testing::Test {
 protected:
  // Every test gets its own TempDir, and write returns the full path of the file it made.
  std::filesystem::path write(const std::string& name, std::string_view content) {
    write_file(dir_ / name, content);
    return dir_ / name;
  }
  TempDir dir_;
};

TEST_F(FileAccess, ReadsExactlyTheRangeAskedFor) {
  File input(write("in", "0123456789"), Create::no);
  EXPECT_EQ(input.read(2, 3), (Bytes{'2', '3', '4'}));
  EXPECT_EQ(input.read(10, 0), Bytes{});
  // A 3-byte read at 8 finds only bytes 8 and 9 in the 10-byte file.
  EXPECT_FAILS_WITH(input.read(8, 3), "Truncated file");
  EXPECT_FAILS_WITH(input.read(0, MAX_BUFFER + 1), "Metadata exceeds limit");
  // 2^63 is one above the largest off_t, so both read and seek must refuse it before touching the
  // stream.
  const std::uint64_t beyond_off_t = std::uint64_t{1} << 63;
  EXPECT_FAILS_WITH(input.read(beyond_off_t, 1), "Offset overflow");
  EXPECT_FAILS_WITH(input.seek(beyond_off_t), "Offset overflow");
}

TEST_F(FileAccess, OpeningAMissingInputFails) {
  EXPECT_FAILS_WITH(File(dir_ / "missing", Create::no), "Input is busy or unavailable");
}

TEST_F(FileAccess, CreatesOnlyNewFilesOwnerOnly) {
  const auto path = dir_ / "out";
  {
    File output(path, Create::yes);
    // Writing at 3 first and at 0 second leaves byte 2 as a zero-filled gap, which gives "ab\0x".
    output.write(3, Bytes{'x'});
    output.write(0, Bytes{'a', 'b'});
    output.sync();
  }
  EXPECT_EQ(read_file(path), std::string("ab\0x", 4));
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // O_EXCL makes a second create of an existing path fail, and the check that follows shows the
  // file was not truncated.
  EXPECT_FAILS_WITH(File(path, Create::yes), "Cannot create new output");
  EXPECT_EQ(read_file(path), std::string("ab\0x", 4));
}

TEST_F(FileAccess, RefusesToCreateThroughASymbolicLink) {
  const auto link = dir_ / "link";
  // The link's target does not exist, so a create that followed the link would make the target
  // appear.
  ASSERT_EQ(::symlink((dir_ / "target").c_str(), link.c_str()), 0);
  EXPECT_FAILS_WITH(File(link, Create::yes), "Cannot create new output");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "target"));
}

std::string numbered_content(std::size_t size) {
  std::string content(size, '\0');
  // i * 7 alone repeats every 256 bytes. Adding the 4096-byte block number makes bytes that are a
  // page apart differ, so a copy shifted by a page shows.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  return content;
}

TEST_F(FileAccess, CopyMovesTheFirstBytes) {
  // More than 3 MiB takes several passes of the 1 MiB buffer whenever the kernel copy is refused.
  const std::string content = numbered_content(3 * 1024 * 1024 + 5);
  File input(write("in", content), Create::no);
  {
    File output(dir_ / "out", Create::yes);
    input.read(100, 10);  // copy must not rely on the current position
    copy(input, output, content.size() - 1);
    // The last byte is written through the stream after the descriptor-level copy, so the two ways
    // of writing must agree on the file's contents.
    output.write(content.size() - 1, as_bytes("!"));
    output.sync();
  }
  EXPECT_EQ(read_file(dir_ / "out"), content.substr(0, content.size() - 1) + "!");
}

// The kernel may refuse to copy between file systems; the buffered path then
// does the whole copy.
TEST_F(FileAccess, CopyMovesTheFirstBytesFromAnotherFileSystem) {
  const std::filesystem::path shared_memory = "/dev/shm";
  struct stat here {}, there {};
  // The test skips when /dev/shm is missing or sits on the same device as the temporary directory.
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat(shared_memory.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at " << shared_memory;
  }
  TempDir other_dir(shared_memory);
  // 2 MiB + 3 bytes makes two full buffer passes and a final 3-byte pass.
  const std::string content = numbered_content(2 * 1024 * 1024 + 3);
  write_file(other_dir / "in", content);
  File input(other_dir / "in", Create::no);
  {
    File output(dir_ / "out", Create::yes);
    copy(input, output, content.size());
    output.sync();
  }
  EXPECT_EQ(read_file(dir_ / "out"), content);
}

TEST_F(FileAccess, WritePatchedReplacesAndInsertsAndCopiesTheRest) {
  const std::string content = numbered_content(3 * 1024 * 1024 + 5);
  const std::uint64_t size = content.size();
  const std::uint64_t middle = 1024 * 1024;
  File input(write("in", content), Create::no);
  // A patch starting where the previous one ended is allowed. Here an insertion at middle is
  // followed by the deletion of middle..middle+3, and the final patch appends at size.
  const std::vector<Patch> patches{
      {.start = 0, .end = 0, .bytes = text("<<")},
      {.start = 10, .end = 20, .bytes = text("abc")},
      {.start = middle, .end = middle, .bytes = text("inserted")},
      {.start = middle, .end = middle + 3, .bytes = {}},
      {.start = size - 1, .end = size, .bytes = text("!")},
      {.start = size, .end = size, .bytes = text("end")},
  };
  {
    File output(dir_ / "out", Create::yes);
    write_patched(input, output, size, patches);
    output.sync();
  }
  EXPECT_EQ(read_file(dir_ / "out"),
            "<<" + content.substr(0, 10) + "abc" + content.substr(20, middle - 20) + "inserted" +
                content.substr(middle + 3, size - 1 - middle - 3) + "!end");
}

TEST_F(FileAccess, WritePatchedRefusesPatchesOutOfOrderBeforeWriting) {
  File input(write("in", "0123456789"), Create::no);
  // The cases are: a patch starting before the previous one's end, overlapping patches, end before
  // start, end past size, and start past size.
  const std::vector<std::vector<Patch>> cases{
      {{.start = 5, .end = 6, .bytes = {}}, {.start = 2, .end = 3, .bytes = {}}},
      {{.start = 2, .end = 6, .bytes = {}}, {.start = 5, .end = 7, .bytes = {}}},
      {{.start = 4, .end = 3, .bytes = {}}},
      {{.start = 9, .end = 11, .bytes = {}}},
      {{.start = 11, .end = 11, .bytes = text("x")}},
  };
  for (const auto& patches : cases) {
    std::filesystem::remove(dir_ / "out");
    File output(dir_ / "out", Create::yes);
    EXPECT_FAILS_WITH(write_patched(input, output, 10, patches), "Invalid patch");
    output.sync();
    // Validation runs before any copy, so each refused case leaves the output empty.
    EXPECT_EQ(read_file(dir_ / "out"), "");
  }
}

TEST_F(FileAccess, CopyOfMoreThanTheSourceHoldsFails) {
  File input(write("in", "short"), Create::no);
  File output(dir_ / "out", Create::yes);
  // The 5-byte source ends one byte early, and the copy sees a zero-length read or copy there.
  EXPECT_FAILS_WITH(copy(input, output, 6), "Source changed or truncated");
}

}  // namespace
}  // namespace qor::capture
