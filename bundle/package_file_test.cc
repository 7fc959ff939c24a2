/*
 * Runs the same append, patch, clear, read and digest checks on a package held in memory, one
 * staged as a download and one staged as a merge, and requires all three to hold byte-identical
 * contents. A separate test with no parameter covers a package made without a digest. Every
 * parameterised test gets its package from make(), which also asserts that a staged kind really
 * sits in a file.
 */
#include "bundle/package_file.h"

#include <gtest/gtest.h>

#include "bundle/package_cache.h"
#include "crypto/hash.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace qor::bundle {
namespace {

namespace fs = std::filesystem;

// Distinct bytes, so that a piece read from the wrong place shows.
Bytes counting(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  return bytes;
}

enum class Where { memory, download, merge };

// The same verbs against a package in memory, a download's staging file
// (written through) and a merge's (whose small appends are gathered): all
// must hold exactly the same bytes. A merge's file keeps no digest.
class PackageFileTest : public testing::TestWithParam<Where> {
 protected:
  // A download is staged with stage_download() under a 64-character name with Resume::no and asks
  // for a SHA-256. A merge comes from stage_archive(), which takes no hash choice, which is why
  // hashed() excludes it.
  PackageFile make() {
    if (GetParam() == Where::memory) return PackageFile(Hash::sha256);
    PackageFile file = GetParam() == Where::download
                           ? cache_.stage_download(cache_.pack_file(std::string(64, 'c')), Resume::no, Hash::sha256)
                           : cache_.stage_archive();
    EXPECT_FALSE(file.in_memory());
    return file;
  }

  static bool hashed() { return GetParam() != Where::merge; }

  // The buffer is sized from size(), so a read covering exactly what is held must succeed,
  // gathered bytes included.
  static Bytes read_all(const PackageFile& file) {
    Bytes out(file.size());
    EXPECT_TRUE(file.read_at(0, out));
    return out;
  }

  // Members are built in declaration order: the temporary directory, then HOME pointed at it, then
  // the cache, so HOME is already set when the cache is constructed.
  test::TempDir dir_;
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  PackageCache cache_{"inst-1"};
};

TEST_P(PackageFileTest, HoldsWhatWasAppendedWhereverItIs) {
  PackageFile file = make();
  const Bytes whole = counting(3'000'000);
  // A merge's small pieces are gathered, a large one goes out at once.
  const std::size_t cuts[] = {0, 10, 4096, 700'000, 1'500'000, 2'900'000, whole.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    ASSERT_TRUE(file.append(ByteView(whole).subspan(cuts[i], cuts[i + 1] - cuts[i])));
    EXPECT_EQ(file.size(), cuts[i + 1]);
  }
  EXPECT_EQ(read_all(file), whole);
  // The 100-byte reads at 699990 and 2899999 straddle the cuts at 700000 and 2900000, so a piece
  // spanning two appends must still come back whole and in order.
  for (const std::size_t offset : {std::size_t{0}, std::size_t{699'990}, std::size_t{2'899'999}}) {
    Bytes piece(100);
    ASSERT_TRUE(file.read_at(offset, piece)) << offset;
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)));
  }
  Bytes past(2);
  // Two bytes from the last byte run one past the end, so the read fails instead of returning a
  // short piece.
  EXPECT_FALSE(file.read_at(whole.size() - 1, past));
  if (!hashed()) return;

  crypto::Digest digest{};
  crypto::Digest expected{};
  ASSERT_TRUE(file.digest(digest));
  ASSERT_TRUE(crypto::sha256(whole, expected));
  EXPECT_EQ(digest, expected);
}

TEST_P(PackageFileTest, WriteAtPatchesAndClearStartsOver) {
  PackageFile file = make();
  ASSERT_TRUE(file.append(counting(5000)));
  const Bytes patch = {1, 2, 3, 4};
  // Offset 28 plus 4 bytes lies well inside the 5000 held, as write_at requires. The result is
  // read back both before and after flush().
  ASSERT_TRUE(file.write_at(28, patch));
  Bytes expected = counting(5000);
  std::copy(patch.begin(), patch.end(), expected.begin() + 28);
  EXPECT_EQ(read_all(file), expected);
  ASSERT_TRUE(file.flush());
  EXPECT_EQ(read_all(file), expected);

  ASSERT_TRUE(file.clear());
  EXPECT_EQ(file.size(), 0u);
  ASSERT_TRUE(file.append(patch));
  EXPECT_EQ(read_all(file), patch);
  if (hashed()) {
    crypto::Digest digest{};
    crypto::Digest of_patch{};
    ASSERT_TRUE(file.digest(digest));
    ASSERT_TRUE(crypto::sha256(patch, of_patch));
    EXPECT_EQ(digest, of_patch) << "the digest starts over too";
  }
  // Only a staged file is checked on disk: after flush() it must hold just the four new bytes, so
  // clear() also dropped what had been written.
  if (!file.in_memory()) {
    ASSERT_TRUE(file.flush());
    EXPECT_EQ(qor::test::read_file(file.path()), std::string(as_text(patch)));
  }
}

INSTANTIATE_TEST_SUITE_P(Everywhere, PackageFileTest, testing::Values(Where::memory, Where::download, Where::merge));

// Without a digest, digest() refuses. reserve() is only a hint and leaves the held bytes alone,
// while take_bytes() empties the package, so size() falls to zero.
TEST(PackageFile, WithoutADigestThereIsNone) {
  PackageFile file;
  ASSERT_TRUE(file.append(counting(10)));
  crypto::Digest digest{};
  EXPECT_FALSE(file.digest(digest));
  file.reserve(1 << 20);
  EXPECT_EQ(file.take_bytes(), counting(10));
  EXPECT_EQ(file.size(), 0u);
}

}  // namespace
}  // namespace qor::bundle
