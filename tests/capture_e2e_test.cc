// The capture commands as a launcher meets them: the built binary tags real
// recordings that ffmpeg makes at test time, ffprobe reads them back, and every
// refusal leaves no output behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/buffer.h"
#include "capture/mkv.h"
#include "capture/mkv_format.h"
#include "capture/mp4.h"
#include "capture/mp4_format.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using qor::Bytes;
using qor::ByteView;
using qor::test::binary_path;
using qor::test::read_file;
using qor::test::run_process;
using qor::test::write_file;

const std::string FFMPEG = "/usr/bin/ffmpeg";
const std::string FFPROBE = "/usr/bin/ffprobe";
const std::string USAGE = "Expected --tag-capture INPUT OUTPUT PLAYER METADATA_JSON_FILE\n";
const std::string PLAYER = "Jugador_Ñ 1";
const std::string METADATA = "{\"match\":\"m-7\",\"kills\":[1,2],\"note\":\"línea\\n\"}\n";

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [first, end)

Bytes bytes_of(const fs::path& path) {
  const std::string content = read_file(path);
  return Bytes(content.begin(), content.end());
}

// The one movie box at the top level of a whole MP4 file held in memory.
qor::capture::Box movie_of(const Bytes& file) {
  for (const auto& found : qor::capture::children(file, 0)) {
    if (found.type == qor::capture::MOOV) return found;
  }
  ADD_FAILURE() << "no movie box in " << file.size() << " bytes";
  return {};
}

// The types of the children of the movie's "udta".
std::vector<std::uint32_t> user_data_types(const Bytes& file) {
  using namespace qor::capture;
  const Box movie = movie_of(file);
  const ByteView payload =
      ByteView(file).subspan(movie.offset + movie.header, movie.size - movie.header);
  std::vector<std::uint32_t> types;
  for (const Box& child : children(payload, 0)) {
    if (child.type != UDTA) continue;
    const ByteView udta = payload.subspan(child.offset + child.header, child.size - child.header);
    for (const Box& inner : children(udta, 0)) types.push_back(inner.type);
  }
  return types;
}

// Where tagging may change bytes of an MP4 input: the old movie box's type.
std::vector<Range> mp4_patches(const Bytes& input) {
  const auto movie = movie_of(input);
  return {{movie.offset + 4, movie.offset + 8}};
}

// Where tagging may change bytes of a Matroska input: the Segment size field,
// the SeekHead with the Voids after it, and the old Tags.
std::vector<Range> mkv_patches(const Bytes& input) {
  using namespace qor::capture;
  const Element header = element(input, 0, input.size());
  const Element segment = element(input, header.end, input.size() - header.end);
  std::vector<Range> patches{{segment.offset + segment.id_width, segment.data_offset}};
  const ByteView data = ByteView(input).subspan(segment.data_offset);
  bool after_seek_head = false;
  for (const Element& child : elements(data)) {
    const Range range{segment.data_offset + child.offset, segment.data_offset + child.end};
    after_seek_head = child.id == SEEK_HEAD || (after_seek_head && child.id == VOID);
    if (after_seek_head || child.id == TAGS) patches.push_back(range);
  }
  return patches;
}

// Every byte of `input` is at the same place in `output` unless it lies in one
// of `patches`; the output only adds bytes after them.
void expect_only_patched(const Bytes& input, const Bytes& output,
                         const std::vector<Range>& patches) {
  ASSERT_GT(output.size(), input.size());
  std::size_t differing = 0;
  for (std::uint64_t i = 0; i < input.size(); ++i) {
    if (input[i] == output[i]) continue;
    ++differing;
    bool patched = false;
    for (const auto& [first, end] : patches) patched = patched || (i >= first && i < end);
    EXPECT_TRUE(patched) << "byte " << i << " changed outside the patched ranges";
    if (!patched) return;
  }
  EXPECT_GT(differing, 0u);
}

struct Recording {
  const char* name;
  const char* file;
  std::vector<std::string> options;
  bool matroska = false;
  bool had_title = false;
};

const std::vector<std::string> MP4_CODECS{"-c:v", "mpeg4", "-c:a", "aac"};
const std::vector<std::string> OLD_TAGS{"-metadata", "artist=Old artist",
                                        "-metadata", "comment=Old comment",
                                        "-metadata", "title=Kept title"};

std::vector<std::string> join(std::vector<std::string> first,
                              const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const Recording RECORDINGS[] = {
    {"mp4 movie at the end", "rec.mp4", MP4_CODECS},
    {"mp4 movie at the front", "rec.mp4", join(MP4_CODECS, {"-movflags", "+faststart"})},
    {"mp4 already tagged", "rec.mp4", join(MP4_CODECS, OLD_TAGS), false, true},
    {"mov tagged by ffmpeg", "rec.mov", join(MP4_CODECS, OLD_TAGS), false, true},
    {"matroska", "rec.mkv", MP4_CODECS, true},
    {"matroska already tagged", "rec.mkv", join(MP4_CODECS, OLD_TAGS), true, true},
    {"webm", "rec.webm", {"-c:v", "libvpx", "-c:a", "libopus"}, true},
};

class CaptureCommand : public testing::Test {
 protected:
  // One second of test picture and tone, written by ffmpeg with `options`.
  fs::path record(const std::string& name, const std::vector<std::string>& options) {
    std::vector<std::string> argv{
        FFMPEG, "-nostdin", "-v", "error",
        "-f",   "lavfi",    "-i", "testsrc=size=64x48:rate=5:duration=1",
        "-f",   "lavfi",    "-i", "sine=frequency=440:sample_rate=8000:duration=1"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((dir_ / name).string());
    const auto result = run_process(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return dir_ / name;
  }

  fs::path metadata_file(std::string_view content = METADATA) {
    const fs::path path = dir_ / ("meta" + std::to_string(++files_) + ".json");
    write_file(path, content);
    return path;
  }

  qor::test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), binary_path());
    return run_process(args);
  }

  qor::test::ProcessResult tag(const fs::path& input, const fs::path& output,
                               const std::string& player = PLAYER) {
    return run(
        {"--tag-capture", input.string(), output.string(), player, metadata_file().string()});
  }

  // A refusal: exit 2, exactly `message` on standard error, no OUTPUT left.
  void expect_refused(const qor::test::ProcessResult& result, const fs::path& output,
                      const std::string& message) {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message + "\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
  }

  nlohmann::json probe(const fs::path& file) {
    const auto result =
        run_process({FFPROBE, "-v", "error", "-count_packets", "-show_entries",
                     "format_tags:stream=index,codec_type,codec_name,nb_read_packets", "-of",
                     "json", file.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }

  void expect_decodes(const fs::path& file) {
    const auto result =
        run_process({FFMPEG, "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
  }

  qor::test::TempDir dir_;
  int files_ = 0;
};

TEST_F(CaptureCommand, CapabilitiesIgnoreFurtherArguments) {
  for (const auto& args :
       {std::vector<std::string>{"--capture-capabilities"},
        std::vector<std::string>{"--capture-capabilities", "--tag-capture", "x"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "QOR_CAPTURE_METADATA_V1 mp4 mov mkv webm\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(CaptureCommand, WrongOperandCountPrintsTheUsageLine) {
  for (const auto& args : {std::vector<std::string>{"--tag-capture"},
                           std::vector<std::string>{"--tag-capture", "a", "b", "c"},
                           std::vector<std::string>{"--tag-capture", "a", "b", "c", "d", "e"}}) {
    const auto result = run(args);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, USAGE);
  }
}

TEST_F(CaptureCommand, OnlyTheFirstArgumentNamesACaptureCommand) {
  const auto result = run({"--self", "--tag-capture", "a", "b", "c", "d"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_TRUE(result.err.starts_with("[sentrel/err] falta --pipe-name\n")) << result.err;
}

TEST_F(CaptureCommand, TagsRealRecordingsWithoutMovingMediaData) {
  for (const Recording& recording : RECORDINGS) {
    SCOPED_TRACE(recording.name);
    qor::test::TempDir dir;
    const fs::path input = record(recording.file, recording.options);
    const fs::path output = dir / (std::string("tagged-") + recording.file);
    const auto result = tag(input, output);
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    const auto before = probe(input);
    const auto after = probe(output);
    const auto& tags = after["format"]["tags"];
    EXPECT_EQ(tags.value(recording.matroska ? "ARTIST" : "artist", ""), PLAYER);
    EXPECT_EQ(tags.value(recording.matroska ? "COMMENT" : "comment", ""), METADATA);
    if (recording.had_title) {
      EXPECT_EQ(tags.value("title", ""), "Kept title");
    }
    EXPECT_EQ(after["streams"], before["streams"]);
    EXPECT_EQ(after["streams"].size(), 2u);
    expect_decodes(output);

    const Bytes original = bytes_of(input);
    const Bytes tagged = bytes_of(output);
    expect_only_patched(original, tagged,
                        recording.matroska ? mkv_patches(original) : mp4_patches(original));
    fs::remove(input);
  }
}

TEST_F(CaptureCommand, TaggingATaggedOutputAgainReplacesTheValues) {
  for (const Recording& recording : {RECORDINGS[0], RECORDINGS[4]}) {
    SCOPED_TRACE(recording.name);
    qor::test::TempDir dir;
    const fs::path input = record(recording.file, recording.options);
    ASSERT_EQ(tag(input, dir / "once", "First").exit_status, 0);
    const auto result = run({"--tag-capture", (dir / "once").string(), (dir / "twice").string(),
                             "Second", metadata_file("{\"round\":2}").string()});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const auto tags = probe(dir / "twice")["format"]["tags"];
    EXPECT_EQ(tags.value(recording.matroska ? "ARTIST" : "artist", ""), "Second");
    EXPECT_EQ(tags.value(recording.matroska ? "COMMENT" : "comment", ""), "{\"round\":2}");
    expect_decodes(dir / "twice");
    fs::remove(input);
  }
}

TEST_F(CaptureCommand, AMovKeepsNoOldArtistOrCommentTextAtoms) {
  using namespace qor::capture;
  const fs::path input = record("rec.mov", join(MP4_CODECS, OLD_TAGS));
  std::vector<std::uint32_t> expected;
  for (const std::uint32_t type : user_data_types(bytes_of(input))) {
    if (type != ARTIST && type != COMMENT) expected.push_back(type);
  }
  ASSERT_EQ(expected.size() + 2, user_data_types(bytes_of(input)).size())
      << "ffmpeg wrote no text atoms";
  expected.push_back(META);
  ASSERT_EQ(tag(input, dir_ / "out.mov").exit_status, 0);
  EXPECT_EQ(user_data_types(bytes_of(dir_ / "out.mov")), expected);
}

TEST_F(CaptureCommand, TheContainerIsChosenByContentNotByName) {
  const fs::path matroska = record("rec.mkv", MP4_CODECS);
  const fs::path mp4 = record("rec.mp4", MP4_CODECS);
  fs::rename(matroska, dir_ / "matroska.mp4");
  fs::rename(mp4, dir_ / "mp4.mkv");
  ASSERT_EQ(tag(dir_ / "matroska.mp4", dir_ / "out1.mp4").exit_status, 0);
  ASSERT_EQ(tag(dir_ / "mp4.mkv", dir_ / "out2.mkv").exit_status, 0);
  EXPECT_EQ(probe(dir_ / "out1.mp4")["format"]["tags"].value("ARTIST", ""), PLAYER);
  EXPECT_EQ(probe(dir_ / "out2.mkv")["format"]["tags"].value("artist", ""), PLAYER);
}

TEST_F(CaptureCommand, TheSizeBoundsOfPlayerAndMetadata) {
  const fs::path input = record("rec.mp4", MP4_CODECS);
  const auto with = [&](const std::string& player, const fs::path& metadata,
                        const fs::path& output) {
    return run({"--tag-capture", input.string(), output.string(), player, metadata.string()});
  };
  EXPECT_EQ(with(std::string(512, 'p'), metadata_file(std::string(16384, 'm')), dir_ / "ok.mp4")
                .exit_status,
            0);
  EXPECT_EQ(probe(dir_ / "ok.mp4")["format"]["tags"].value("comment", "").size(), 16384u);
  expect_refused(with("p", metadata_file(std::string(16385, 'm')), dir_ / "out1"), dir_ / "out1",
                 "Metadata too large");
  expect_refused(with(std::string(513, 'p'), metadata_file("{}"), dir_ / "out2"), dir_ / "out2",
                 "Capture metadata too large");
  // A metadata "file" without a size of its own is read no further than the bound.
  expect_refused(with("p", "/dev/zero", dir_ / "out3"), dir_ / "out3",
                 "Capture metadata too large");
}

TEST_F(CaptureCommand, RefusalsLeaveNoOutput) {
  const fs::path recording = record("rec.mp4", MP4_CODECS);
  const fs::path link = dir_ / "link.mp4";
  fs::create_symlink(recording, link);
  write_file(dir_ / "empty.mp4", "");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.mp4").c_str(), 0600), 0);
  const fs::path output = dir_ / "out.mp4";

  expect_refused(tag(link, output), output, "Symlink input refused");
  expect_refused(tag(dir_ / "empty.mp4", output), output, "Recording is not finalized");
  expect_refused(tag(dir_ / "fifo.mp4", output), output, "Input is busy or unavailable");
  expect_refused(tag(dir_ / "missing.mp4", output), output,
                 (dir_ / "missing.mp4").string() + ": No such file or directory");
  expect_refused(run({"--tag-capture", recording.string(), output.string(), "p",
                      (dir_ / "none.json").string()}),
                 output, (dir_ / "none.json").string() + ": No such file or directory");
}

TEST_F(CaptureCommand, AnExistingOutputIsNeverTouched) {
  const fs::path input = record("rec.mp4", MP4_CODECS);
  const fs::path output = dir_ / "taken.mp4";
  write_file(output, "someone else's file");
  const auto result = tag(input, output);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "Cannot create new output\n");
  EXPECT_EQ(read_file(output), "someone else's file");

  fs::create_symlink(dir_ / "elsewhere", dir_ / "dangling");
  EXPECT_EQ(tag(input, dir_ / "dangling").err, "Cannot create new output\n");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

TEST_F(CaptureCommand, ARecordingGrowingDuringTaggingIsRefused) {
  // A finished MP4 of 16 MiB (mostly a sparse free box) to which another thread
  // keeps appending one page-sized free box at a time, so that every size the
  // command sees ends on a box boundary and the copy takes many appends long.
  using namespace qor::capture;
  constexpr std::uint64_t PAGE = 4096;
  constexpr std::uint64_t SIZE = 16 * 1024 * 1024;
  Bytes start = box(fourcc("ftyp"), Bytes(8, 'i'));
  append(start, box(MOOV, box(fourcc("mvhd"), Bytes(12, 0))));
  append(start, box(MDAT, Bytes(8, 1)));
  append(start, integer(SIZE - start.size(), 4));
  append(start, integer(FREE, 4));
  const fs::path input = dir_ / "growing.mp4";
  write_file(input, qor::as_text(start));
  fs::resize_file(input, SIZE);

  const Bytes page = box(FREE, Bytes(PAGE - 8, 0));
  std::atomic<bool> stop = false;
  std::atomic<int> appended = 0;
  std::jthread appender([&] {
    const int fd = ::open(input.c_str(), O_WRONLY | O_APPEND);
    while (!stop && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
      ++appended;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
  });
  for (int i = 0; i < 10000 && appended == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto result = tag(input, dir_ / "out.mp4");
  stop = true;
  expect_refused(result, dir_ / "out.mp4", "Recording changed during metadata write");
}

}  // namespace
