/*
 * Builds packages with the test writer under one session key and opens each through two Readers,
 * one from memory and one from a file on disk. Each package must be accepted or refused alike by
 * both, with identical log lines and identical entry bytes. The tests cover the layout of blobs
 * and index, flipped bytes, length changes, a wrong key, an index out of bounds or unopenable, a
 * broken manifest, unreadable entries, duplicate mods and paths, read_at bounds, reopening,
 * concurrent reads and a stop request during the file MAC check. Log lines are compared as exact
 * stderr strings, so a changed reader message must change here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "bundle/blob.h"
#include "bundle/derived_keys.h"
#include "bundle/format.h"
#include "bundle/reader.h"
#include "bundle/test_package.h"
#include "crypto/random.h"
#include "platform/stop.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/test_support.h"

namespace qor::bundle {
namespace {

using test::TestFile;
using test::TestMod;

// The exact lines the reader prints for a MAC mismatch and for a manifest that fails to parse,
// prefix and newline included.
const std::string MAC_LINE = "[sentrel/err] Reader: HMAC tail no matchea — bundle modificado o key incorrecta\n";
const std::string PARSE_LINE = "[sentrel/err] Reader: manifest parse falló\n";

// beta's single entry is empty, so an empty plaintext is read back as well.
const std::vector<TestMod> TWO_MODS = {
    {"alpha", {{"a/Main.class", std::string(300, 'm')}, {"a/lang.json", R"({"k":"v"})"}}},
    {"beta", {{"b.txt", ""}}},
};

class PackageTest : public testing::Test {
 protected:
  void write(const std::vector<TestMod>& mods) {
    package = test::write_package(key, mods);
    ASSERT_FALSE(package.empty());
  }

  // `area` lands straight after the header, where the tests below address it at offset 64, and
  // `index_json` becomes the sealed index. A test can thus give entries any offsets and sizes it
  // likes.
  void write_raw(const Bytes& area, std::string_view index_json) {
    package = test::write_raw_package(key, area, index_json);
    ASSERT_FALSE(package.empty());
  }

  Bytes entry_blob(std::string_view path, std::string_view content) {
    DerivedKeys keys;
    Bytes blob;
    // The RNG is initialised before sealing, and the keys are derived from the fixture key, so the
    // blob opens under the readers' keys.
    EXPECT_TRUE(crypto::rng_init() && derive_keys(key, keys) && seal_entry(keys, path, as_bytes(content), blob));
    return blob;
  }

  // Flips the lowest bit, so the byte always changes.
  void flip_byte(std::size_t at) { package[at] ^= 0x01; }
  void truncate(std::size_t size) { package.resize(size); }
  // Recomputes the container MAC over the edited bytes, so an edit passes the MAC and reaches the
  // checks after it.
  void resign() { ASSERT_TRUE(test::resign(key, package)); }

  // Rewrites the index location in the header and signs the result again.
  void set_index(std::uint64_t offset, std::uint32_t size) {
    Header header;
    ASSERT_TRUE(Header::from_bytes(package, header));
    header.index_offset = offset;
    header.index_size = size;
    // Without the resign() that follows, the changed header would fail the MAC before the index
    // check is reached.
    write_header(header, package);
    resign();
  }

  // Opens a copy from memory, and the package written to a file with a
  // second reader, and keeps what the first logged: both sources must agree
  // on every package, whatever is wrong with it.
  bool open(const test::SessionKey& with) {
    qor::test::CapturedStderr captured_stderr;
    // open_memory takes its bytes, so it is given a copy and `package` stays intact for the file
    // write and later edits.
    const bool ok = reader.open_memory(Bytes(package), with);
    log = captured_stderr.take();
    qor::test::write_file(files / "p.qormodpkg", as_text(package));
    // Output between the two opens is discarded, so only the file reader's own lines are compared
    // with the memory reader's log.
    captured_stderr.take();
    EXPECT_EQ(file_reader.open(files / "p.qormodpkg", with), ok);
    EXPECT_EQ(captured_stderr.take(), log);
    return ok;
  }
  bool open() { return open(key); }

  // An entry from both readers, which must agree; keeps what the first
  // logged.
  std::string read(std::string_view mod, std::string_view path) {
    Bytes out;
    qor::test::CapturedStderr captured_stderr;
    const bool ok = reader.read_entry_by_path(mod, path, out);
    log = captured_stderr.take();
    // "<failed>" marks a failed read, so a failure and an empty entry stay distinguishable.
    const std::string content = ok ? std::string(as_text(out)) : "<failed>";
    // When a test opened `reader` straight from a file, file_reader may never have been opened, so
    // the comparison is made only for a memory source.
    if (reader.kind() == Reader::Kind::memory) {
      captured_stderr.take();
      const bool file_ok = file_reader.read_entry_by_path(mod, path, out);
      EXPECT_EQ(captured_stderr.take(), log) << path;
      EXPECT_EQ(file_ok ? std::string(as_text(out)) : "<failed>", content) << path;
    }
    return content;
  }

  test::SessionKey key = test::session_key();
  Bytes package;
  Reader reader;       // opened from memory
  Reader file_reader;  // the same package opened from a file
  qor::test::TempDir files;
  std::string log;
};

TEST_F(PackageTest, ServesEveryEntryFromMemory) {
  write(TWO_MODS);
  ASSERT_TRUE(open()) << log;
  EXPECT_EQ(reader.kind(), Reader::Kind::memory);
  EXPECT_EQ(read("alpha", "a/Main.class"), std::string(300, 'm'));
  EXPECT_EQ(read("alpha", "a/lang.json"), R"({"k":"v"})");
  EXPECT_EQ(read("beta", "b.txt"), "");
  EXPECT_EQ(log, "");
}

TEST_F(PackageTest, ServesEveryEntryFromAFile) {
  write(TWO_MODS);
  qor::test::TempDir dir;
  qor::test::write_file(dir / "p.qormodpkg", as_text(package));
  ASSERT_TRUE(reader.open(dir / "p.qormodpkg", key));
  EXPECT_EQ(reader.kind(), Reader::Kind::file);
  EXPECT_EQ(read("alpha", "a/lang.json"), R"({"k":"v"})");
  EXPECT_EQ(read("alpha", "a/Main.class"), std::string(300, 'm'));
  EXPECT_EQ(read("beta", "b.txt"), "");
}

// Blobs back to back from the header on, then the index, which ends the file.
TEST_F(PackageTest, LaysOutBlobsThenIndex) {
  write(TWO_MODS);
  Header header;
  ASSERT_TRUE(Header::from_bytes(package, header));
  EXPECT_EQ(header.flags, 0);
  EXPECT_TRUE(std::all_of(package.begin() + RESERVED_OFFSET, package.begin() + HEADER_SIZE,
                          [](auto b) { return b == 0; }));
  ASSERT_TRUE(open());
  const auto& mods = reader.manifest().mods;
  ASSERT_EQ(mods.size(), 2u);
  const Entry& main = mods[0].entries[0];
  const Entry& lang = mods[0].entries[1];
  const Entry& text = mods[1].entries[0];
  // Blobs start at 64, right after the header, and each takes its plaintext plus 28 bytes, as 300
  // + 28 for Main.class shows. The next blob begins where the last one ended.
  EXPECT_EQ(main.offset, 64u);
  EXPECT_EQ(main.size, 300u + 28);
  EXPECT_TRUE(main.is_class);
  EXPECT_EQ(lang.offset, 64u + 328);
  EXPECT_FALSE(lang.is_class);
  EXPECT_EQ(text.offset, lang.offset + lang.size);
  EXPECT_EQ(text.size, 28u);
  EXPECT_EQ(header.index_offset, text.offset + text.size);
  EXPECT_EQ(header.index_offset + header.index_size, package.size());
  // The index is the manifest's JSON, as serialized again, plus the same 28 bytes.
  EXPECT_EQ(header.index_size, serialize_manifest_to_json(reader.manifest()).size() + 28);
}

TEST_F(PackageTest, EmptyPackageIsHeaderThenIndex) {
  write({});
  Header header;
  ASSERT_TRUE(Header::from_bytes(package, header));
  EXPECT_EQ(header.index_offset, 64u);
  // With no mods, the index follows the header at 64 and holds a manifest with an empty mod list.
  EXPECT_EQ(header.index_size, std::string(R"({"format":1,"mods":[]})").size() + 28);
  ASSERT_TRUE(open());
  EXPECT_TRUE(reader.manifest().mods.empty());
}

TEST_F(PackageTest, AnyFlippedByteOutsideTheMacFailsTheMac) {
  write({{"m", {{"p", "xyz"}}}});
  const Bytes intact = package;
  // Each byte is flipped in turn on a fresh copy. For a flip inside the MAC field only the failure
  // is checked, not the line logged.
  for (std::size_t at = 0; at < intact.size(); ++at) {
    package = intact;
    flip_byte(at);
    EXPECT_FALSE(open()) << at;
    // A changed magic or version is caught by the header before the MAC.
    if (at < HMAC_OFFSET || at >= HMAC_OFFSET + HMAC_SIZE) {
      if (at >= 14) {
        EXPECT_EQ(log, MAC_LINE) << at;
      }
    }
    EXPECT_FALSE(reader.opened());
  }
}

TEST_F(PackageTest, LengthChangesAndWrongKeysFailTheMac) {
  write(TWO_MODS);
  const Bytes intact = package;
  // One zero byte more; GCC 14 at -O3 takes a push_back here for a write past
  // the end.
  package.resize(package.size() + 1);
  // One byte more or one byte less changes what the MAC covers, and a key from another session
  // derives other keys, so each case fails at the MAC.
  EXPECT_FALSE(open());
  EXPECT_EQ(log, MAC_LINE);
  package = intact;
  truncate(intact.size() - 1);
  EXPECT_FALSE(open());
  EXPECT_EQ(log, MAC_LINE);
  package = intact;
  EXPECT_FALSE(open(test::session_key(2)));
  EXPECT_EQ(log, MAC_LINE);
  EXPECT_FALSE(reader.opened());
  // After a failed open the reader serves nothing, and read() reports "<failed>".
  EXPECT_EQ(read("alpha", "a/lang.json"), "<failed>");
}

TEST_F(PackageTest, AlteredBlobWithValidMacFailsOnlyThatEntry) {
  write(TWO_MODS);
  flip_byte(64 + 100);  // inside the ciphertext of a/Main.class
  // After resigning, the MAC matches and the package opens; only the decryption of that one entry
  // fails.
  resign();
  ASSERT_TRUE(open()) << log;
  Bytes out;
  qor::test::CapturedStderr captured_stderr;
  EXPECT_FALSE(reader.read_entry_by_path("alpha", "a/Main.class", out));
  EXPECT_EQ(captured_stderr.take(), "[sentrel/err] entry a/Main.class: aes-gcm decrypt falló\n");
  // The failed decryption leaves `out` as 300 zeros: the blob's 328 bytes less the overhead.
  EXPECT_EQ(out, Bytes(300, 0));
  EXPECT_EQ(read("alpha", "a/lang.json"), R"({"k":"v"})");
}

TEST_F(PackageTest, IndexMayEndExactlyAtTheEndButNotBeyond) {
  write(TWO_MODS);
  Header header;
  ASSERT_TRUE(Header::from_bytes(package, header));
  // The written package ends exactly with its index, so the bound is met with equality.
  ASSERT_EQ(header.index_offset + header.index_size, package.size());
  ASSERT_TRUE(open());

  // One byte more in size, or one byte later in offset, runs one past the end.
  set_index(header.index_offset, header.index_size + 1);
  EXPECT_FALSE(open());
  EXPECT_EQ(log, "[sentrel/err] Reader: index_offset+size pasa del fin\n");
  set_index(header.index_offset + 1, header.index_size);
  EXPECT_FALSE(open());
  EXPECT_EQ(log, "[sentrel/err] Reader: index_offset+size pasa del fin\n");
  // inside() compares size - offset with the length, so no sum is formed and the huge offset is
  // refused outright.
  set_index(0xfffffffffffffff0u, 0x20);  // the sum would wrap
  EXPECT_FALSE(open());
  EXPECT_EQ(log, "[sentrel/err] Reader: index_offset+size pasa del fin\n");
}

TEST_F(PackageTest, IndexThatCannotBeAnIndexIsRefused) {
  write(TWO_MODS);
  // A size of 27 is one under the blob overhead, so it is refused before any decryption is tried.
  set_index(64, 27);
  EXPECT_FALSE(open());
  EXPECT_EQ(log, "[sentrel/err] Reader: index_size < blob_overhead\n");
  set_index(64, 328);  // the first entry blob: sealed with its path, not MAGIC
  EXPECT_FALSE(open());
  EXPECT_EQ(log, "[sentrel/err] Reader: index decrypt falló\n");
}

TEST_F(PackageTest, IndexThatIsNotAManifestIsRefused) {
  // The index is sealed correctly but its text is not JSON: the parser logs a line of its own
  // before PARSE_LINE.
  write_raw({}, "not json");
  EXPECT_FALSE(open());
  // Only the start of the parser's message is fixed; the rest is the parser's detail. The file
  // reader's check below is looser still.
  EXPECT_TRUE(log.starts_with("[sentrel/err] manifest JSON parse falló: [json.exception.parse_error.101]"));
  EXPECT_TRUE(log.ends_with("\n" + PARSE_LINE)) << log;

  qor::test::TempDir dir;
  qor::test::write_file(dir / "p", as_text(package));
  qor::test::CapturedStderr captured_stderr;
  EXPECT_FALSE(reader.open(dir / "p", key));
  log = captured_stderr.take();
  EXPECT_TRUE(log.starts_with("[sentrel/err] manifest JSON parse falló: ")) << log;
  EXPECT_TRUE(log.ends_with("\n" + PARSE_LINE)) << log;
}

TEST_F(PackageTest, EntriesThatCannotBeReadLogTheirPath) {
  // The one blob is 35 bytes, 7 of content plus 28, at offset 64. Four entries point at it so that
  // each failure in read_entry_by_path is reached in turn.
  const Bytes blob = entry_blob("good", "content");
  write_raw(blob, R"({"mods":[{"id":"m","entries":[
      {"path":"good","offset":64,"size":35},
      {"path":"small","offset":64,"size":5},
      {"path":"outside","offset":64,"size":4000},
      {"path":"renamed","offset":64,"size":35}]}]})");
  ASSERT_TRUE(open()) << log;
  EXPECT_EQ(read("m", "good"), "content");
  // A size of 5 is under the overhead, so the entry is refused before any read.
  EXPECT_EQ(read("m", "small"), "<failed>");
  EXPECT_EQ(log, "[sentrel/err] entry small: size < BLOB_OVERHEAD\n");
  // 4000 bytes from offset 64 run past the file, so the bounds check refuses the entry before any
  // buffer is allocated for it.
  EXPECT_EQ(read("m", "outside"), "<failed>");
  EXPECT_EQ(log, "[sentrel/err] entry outside: read_at falló\n");
  EXPECT_EQ(read("m", "renamed"), "<failed>");  // the blob is bound to "good"
  EXPECT_EQ(log, "[sentrel/err] entry renamed: aes-gcm decrypt falló\n");
}

// An unknown mod, an unknown path in a known mod and empty strings all return false with nothing
// logged.
TEST_F(PackageTest, UnknownModOrPathFailsSilently) {
  write(TWO_MODS);
  ASSERT_TRUE(open());
  EXPECT_EQ(read("gamma", "b.txt"), "<failed>");
  EXPECT_EQ(log, "");
  EXPECT_EQ(read("beta", "a/lang.json"), "<failed>");
  EXPECT_EQ(log, "");
  EXPECT_EQ(read("", ""), "<failed>");
  EXPECT_EQ(log, "");
}

TEST_F(PackageTest, FirstModAndFirstPathWin) {
  // Two mods share the id "dup" and the first holds path "x" twice. The index keeps only the first
  // mod and that mod's first "x".
  write({{"dup", {{"x", "first"}, {"x", "second"}}}, {"dup", {{"x", "third"}, {"y", "fourth"}}}});
  ASSERT_TRUE(open());
  EXPECT_EQ(read("dup", "x"), "first");
  EXPECT_EQ(read("dup", "y"), "<failed>");  // only in the second "dup"
  EXPECT_EQ(reader.find_mod("dup"), &reader.manifest().mods[0]);
}

TEST_F(PackageTest, ReadAtStaysInsideTheSource) {
  write(TWO_MODS);
  ASSERT_TRUE(open());
  const std::uint64_t size = package.size();
  std::uint8_t byte = 0;
  // A zero-length read at exactly the end lies inside; one byte past the end, or a length that
  // would wrap, does not.
  EXPECT_TRUE(reader.read_at(size, 0, &byte));
  EXPECT_TRUE(reader.read_at(size - 1, 1, &byte));
  EXPECT_EQ(byte, package.back());
  EXPECT_FALSE(reader.read_at(size + 1, 0, &byte));
  EXPECT_FALSE(reader.read_at(size, 1, &byte));
  EXPECT_FALSE(reader.read_at(1, 0xffffffffffffffffu, &byte));

  qor::test::TempDir dir;
  qor::test::write_file(dir / "p", as_text(package));
  ASSERT_TRUE(reader.open(dir / "p", key));
  EXPECT_TRUE(reader.read_at(size - 1, 1, &byte));
  EXPECT_EQ(byte, package.back());
  EXPECT_FALSE(reader.read_at(size, 1, &byte));
  EXPECT_TRUE(reader.read_at(0, 1, &byte));  // a failed read does not stick
  EXPECT_EQ(byte, 'Q');
  // A reader never opened has kind none, so even an empty read fails.
  EXPECT_FALSE(Reader().read_at(0, 0, &byte));
}

TEST_F(PackageTest, ShortInputsAreRefusedBeforeAnythingElse) {
  // 63 bytes is one under the 64-byte header. open_memory refuses before moving them in, so the
  // vector still holds them.
  Bytes short_bytes(63, 0);
  qor::test::CapturedStderr captured_stderr;
  EXPECT_FALSE(reader.open_memory(std::move(short_bytes), key));
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] Reader::open_memory: buffer más chico que el header\n");
  EXPECT_EQ(short_bytes.size(), 63u);  // not taken

  qor::test::TempDir dir;
  qor::test::write_file(dir / "short", std::string(63, 'Q'));
  captured_stderr.take();
  EXPECT_FALSE(reader.open(dir / "short", key));
  // The short file logs the header line and the missing path logs its name, in call order.
  EXPECT_FALSE(reader.open(dir / "missing", key));
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] Reader: archivo más pequeño que el header (corrupto)\n"
            "[sentrel/err] Reader: no se pudo abrir " + (dir / "missing").string() + "\n");
}

TEST_F(PackageTest, ReopeningReleasesThePreviousSource) {
  write(TWO_MODS);
  ASSERT_TRUE(open());
  qor::test::TempDir dir;
  qor::test::CapturedStderr captured_stderr;
  // A failed open still closes first, so the earlier memory source, its manifest and its index are
  // gone.
  EXPECT_FALSE(reader.open(dir / "missing", key));
  captured_stderr.take();
  EXPECT_FALSE(reader.opened());
  EXPECT_EQ(reader.kind(), Reader::Kind::none);
  EXPECT_TRUE(reader.manifest().mods.empty());
  EXPECT_EQ(read("alpha", "a/lang.json"), "<failed>");
  std::uint8_t byte = 0;
  EXPECT_FALSE(reader.read_at(0, 1, &byte));

  qor::test::write_file(dir / "p", as_text(package));
  ASSERT_TRUE(reader.open(dir / "p", key));
  // open() reopens `reader` from memory, replacing the file source it just had.
  ASSERT_TRUE(open());
  EXPECT_EQ(reader.kind(), Reader::Kind::memory);
  EXPECT_EQ(read("beta", "b.txt"), "");
}

// Readers keep no per-call state of their own: many threads read entries of
// one file-backed reader at once and each gets exactly its bytes.
TEST_F(PackageTest, ManyThreadsReadEntriesAtOnce) {
  std::vector<TestFile> contents;
  for (std::size_t i = 0; i < 40; ++i) {
    // The 40 entries have distinct lengths, 1000 plus 997 per index, and cycling letters, so bytes
    // served from another entry's offset would show.
    contents.push_back({"f" + std::to_string(i), std::string(1000 + 997 * i, static_cast<char>('a' + i % 26))});
  }
  write({{"m", contents}});
  ASSERT_TRUE(open());
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, before `wrong` is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        Bytes out;
        for (int round = 0; round < 50; ++round) {
          // Each thread starts at its own entry and alternates between the file and memory
          // readers; its `out` buffer belongs to that thread alone.
          const TestFile& file = contents[static_cast<std::size_t>((t * 7 + round) % 40)];
          const Reader& source = round % 2 == 0 ? file_reader : reader;
          if (!source.read_entry_by_path("m", file.path, out) || as_text(out) != file.content) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

// Checking a large file takes seconds: a stop request ends it, with a line
// of its own rather than a MAC failure that would condemn the package.
TEST_F(PackageTest, AStopRequestEndsTheCheckOfAFile) {
  write(TWO_MODS);
  qor::test::write_file(files / "p.qormodpkg", as_text(package));
  platform::request_stop();
  qor::test::CapturedStderr captured_stderr;
  const bool opened = file_reader.open(files / "p.qormodpkg", key);
  const std::string logged = captured_stderr.take();
  // The stop flag is cleared before any expectation, so it cannot stay set for later tests.
  platform::clear_stop_for_testing();
  EXPECT_FALSE(opened);
  EXPECT_EQ(logged, "[sentrel/err] Reader: verificación interrumpida, el proceso se está deteniendo\n");
  // Once the flag is cleared the same file opens, so the interruption left the reader fit to
  // reopen.
  EXPECT_TRUE(file_reader.open(files / "p.qormodpkg", key));
}

}  // namespace
}  // namespace qor::bundle
