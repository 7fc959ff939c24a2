// The capture commands as a launcher meets them: the built binary tags real
// recordings that ffmpeg, mkvmerge and GStreamer make at test time in every
// layout they write; ffprobe, mkvmerge, mkvextract and mediainfo read them
// back, every packet and every position is checked, and every refusal leaves
// no output behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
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
using qor::test::run_tool;
using qor::test::write_file;

// The tools are called by absolute path. Only GST_LAUNCH is checked for existence, and GStreamer
// recordings are skipped without it; the other tools must be installed.
const std::string FFMPEG = "/usr/bin/ffmpeg";
const std::string FFPROBE = "/usr/bin/ffprobe";
const std::string MKVMERGE = "/usr/bin/mkvmerge";
const std::string MKVEXTRACT = "/usr/bin/mkvextract";
const std::string MEDIAINFO = "/usr/bin/mediainfo";
const std::string GST_LAUNCH = "/usr/bin/gst-launch-1.0";
// The exact standard-error line the binary writes when --tag-capture has a number of operands
// other than four.
const std::string USAGE = "Expected --tag-capture INPUT OUTPUT PLAYER METADATA_JSON_FILE\n";
// A non-ASCII letter and a space check that the player name is carried through every tool
// unchanged.
const std::string PLAYER = "Jugador_Ñ 1";
// The comment tag must equal the file's content byte for byte, so the escaped newline, the
// non-ASCII letter and the trailing newline must all survive tagging.
const std::string METADATA = "{\"match\":\"m-7\",\"kills\":[1,2],\"note\":\"línea\\n\"}\n";

using Range = std::pair<std::uint64_t, std::uint64_t>;  // [first, end)

// Reads the whole file into bytes for the byte-level comparisons below.
Bytes bytes_of(const fs::path& path) {
  const std::string content = read_file(path);
  return Bytes(content.begin(), content.end());
}

// The one movie box at the top level of a whole MP4 file held in memory.
qor::capture::Box movie_of(const Bytes& file) {
  // Looks only at top-level boxes, starting at offset 0, and takes the first movie box.
  for (const auto& found : qor::capture::children(file, 0)) {
    if (found.type == qor::capture::MOOV) return found;
  }
  // A missing movie box records a failure but still returns an empty Box, so callers go on with
  // offset 0 and size 0 instead of crashing.
  ADD_FAILURE() << "no movie box in " << file.size() << " bytes";
  return {};
}

// The types of the children of the movie's "udta".
std::vector<std::uint32_t> user_data_types(const Bytes& file) {
  using namespace qor::capture;
  const Box movie = movie_of(file);
  // The payload is the movie box's content after its header. The children found in it have offsets
  // relative to this payload, not to the file.
  const ByteView payload =
      ByteView(file).subspan(movie.offset + movie.header, movie.size - movie.header);
  std::vector<std::uint32_t> types;
  // Only direct children of a "udta" are collected, in file order. Items of several "udta" boxes
  // are concatenated.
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
  // Bytes 4 to 8 of a box are its four-character type, after the 4-byte size. For example, a movie
  // box at offset 1000 gives the range [1004, 1008).
  return {{movie.offset + 4, movie.offset + 8}};
}

// Where tagging may change bytes of a Matroska input: the Segment size field,
// the SeekHead with the Voids after it, and the old Tags.
std::vector<Range> mkv_patches(const Bytes& input) {
  using namespace qor::capture;
  // The first element is the EBML header, and the Segment starts right where the header ends.
  const Element header = element(input, 0, input.size());
  const Element segment = element(input, header.end, input.size() - header.end);
  // This range runs from the end of the Segment's ID to the start of its data, which is its size
  // field. For example, a Segment at 40 with a 4-byte ID and data at 52 gives [44, 52).
  std::vector<Range> patches{{segment.offset + segment.id_width, segment.data_offset}};
  const ByteView data = ByteView(input).subspan(segment.data_offset);
  bool after_seek_head = false;
  for (const Element& child : elements(data)) {
    // Child offsets are relative to the Segment's data, so they are shifted into file positions.
    const Range range{segment.data_offset + child.offset, segment.data_offset + child.end};
    // Stays true over the Voids that directly follow a SeekHead and resets at the first other
    // element, so a Void elsewhere does not count as patchable.
    after_seek_head = child.id == SEEK_HEAD || (after_seek_head && child.id == VOID);
    if (after_seek_head || child.id == TAGS) patches.push_back(range);
  }
  return patches;
}

// Every byte of `input` is at the same place in `output` unless it lies in one
// of `patches`; the output only adds bytes after them.
void expect_only_patched(const Bytes& input, const Bytes& output,
                         const std::vector<Range>& patches) {
  // Tagging only appends, so the output must be strictly longer. That also makes every output[i]
  // below a valid index.
  ASSERT_GT(output.size(), input.size());
  std::size_t differing = 0;
  for (std::uint64_t i = 0; i < input.size(); ++i) {
    if (input[i] == output[i]) continue;
    ++differing;
    bool patched = false;
    // A byte counts as patched if it lies inside any of the half-open ranges.
    for (const auto& [first, end] : patches) patched = patched || (i >= first && i < end);
    EXPECT_TRUE(patched) << "byte " << i << " changed outside the patched ranges";
    // Stops at the first unpatched difference, so a shifted file reports one failure instead of
    // one per byte.
    if (!patched) return;
  }
  // An output whose prefix equals the input byte for byte would mean nothing was patched.
  EXPECT_GT(differing, 0u);
}

// The chunk offsets of every track of an MP4 file, in file order of the tables.
std::vector<std::uint64_t> chunk_offsets(ByteView boxes) {
  using namespace qor::capture;
  std::vector<std::uint64_t> offsets;
  // Recurses through the container boxes down to the sample table and collects the entries of
  // every 32-bit and 64-bit chunk offset table.
  for (const Box& child : children(boxes, 0)) {
    const ByteView inner = boxes.subspan(child.offset + child.header, child.size - child.header);
    if (child.type == MOOV || child.type == TRAK || child.type == MDIA || child.type == MINF ||
        child.type == STBL) {
      const auto found = chunk_offsets(inner);
      offsets.insert(offsets.end(), found.begin(), found.end());
    } else if (child.type == STCO || child.type == CO64) {
      const std::size_t width = child.type == CO64 ? 8 : 4;
      // Entries start after 4 bytes of version and flags and the 4-byte entry count. The count is
      // not read; entries are taken until the box ends. For example, a 20-byte stco payload gives
      // entries at 8, 12 and 16.
      for (std::size_t at = 8; at + width <= inner.size(); at += width) {
        offsets.push_back(qor::capture::big_endian(inner.subspan(at, width)));
      }
    }
  }
  return offsets;
}

// The movie fragment offsets of the fragment index ("mfra") of an MP4 file.
std::vector<std::uint64_t> indexed_fragments(const Bytes& file) {
  using namespace qor::capture;
  std::vector<std::uint64_t> offsets;
  for (const Box& top : children(file, 0)) {
    if (top.type != MFRA) continue;
    const ByteView index = ByteView(file).subspan(top.offset + top.header, top.size - top.header);
    for (const Box& table : children(index, 0)) {
      if (table.type != TFRA) continue;
      const ByteView entries =
          index.subspan(table.offset + table.header, table.size - table.header);
      // The 32-bit word at 8 holds three 2-bit fields, each one less than the byte length of the
      // traf, trun and sample numbers. Entries start at 16, after the entry count.
      const std::uint64_t numbers = big_endian(entries.subspan(8, 4));
      // Version 1 tables use 8-byte time and offset fields, others 4-byte ones.
      const std::size_t width = entries[0] == 1 ? 8 : 4;
      // Time plus moof offset (2 * width), then the three numbers; the 3 adds back the "minus one"
      // of each field. For example, version 1 with all fields 0 gives 2 * 8 + 3 = 19 bytes per
      // entry.
      const std::size_t entry =
          2 * width + 3 + (numbers >> 4 & 3) + (numbers >> 2 & 3) + (numbers & 3);
      for (std::size_t at = 16; at + entry <= entries.size(); at += entry) {
        // The moof offset follows the time field in each entry.
        offsets.push_back(big_endian(entries.subspan(at + width, width)));
      }
    }
  }
  return offsets;
}

std::uint32_t type_at(const Bytes& file, std::uint64_t offset) {
  // Returns 0 when a box header at `offset` would run past the end, so an offset outside the file
  // never reads out of bounds.
  return offset + 8 <= file.size() ? static_cast<std::uint32_t>(qor::capture::big_endian(
                                         ByteView(file).subspan(offset + 4, 4)))
                                   : 0;
}

// A tagged MP4 keeps the movie box where it was relative to the media; the
// media bytes at the output's chunk offsets are those at the input's; the
// fragment index still points at the movie fragments.
void expect_mp4_layout(const Bytes& input, const Bytes& output) {
  using namespace qor::capture;
  // Only top-level boxes are searched, and a type that is not found gives offset 0.
  const auto first_of = [](const Bytes& file, std::uint32_t type) {
    for (const Box& top : children(file, 0)) {
      if (top.type == type) return top.offset;
    }
    return std::uint64_t{0};
  };
  // Whether the movie box comes before the media must stay the same, so a faststart file stays
  // streamable and a movie-at-end file keeps its movie after the media.
  EXPECT_EQ(first_of(output, MOOV) < first_of(output, MDAT),
            first_of(input, MOOV) < first_of(input, MDAT));
  // Both lists are sorted so that the i-th chunk by position is paired before and after. This
  // holds as long as tagging does not reorder the media.
  std::vector<std::uint64_t> before = chunk_offsets(input);
  std::vector<std::uint64_t> after = chunk_offsets(output);
  ASSERT_EQ(after.size(), before.size());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  for (std::size_t i = 0; i < before.size(); ++i) {
    // Up to the next chunk, or to the end of the media data for the last one.
    const std::uint64_t length = i + 1 < before.size()
                                     ? before[i + 1] - before[i]
                                     : std::min<std::uint64_t>(64, input.size() - before[i]);
    // The span compared in the output must lie inside it before std::equal reads it.
    ASSERT_LE(after[i] + length, output.size());
    EXPECT_TRUE(std::equal(input.begin() + before[i], input.begin() + before[i] + length,
                           output.begin() + after[i]))
        << "chunk " << i << " at " << before[i] << " -> " << after[i];
  }
  // GStreamer ends its index with an entry of offset 0, which stays as it is.
  const auto indexed_before = indexed_fragments(input);
  const auto indexed_after = indexed_fragments(output);
  ASSERT_EQ(indexed_after.size(), indexed_before.size());
  for (std::size_t i = 0; i < indexed_before.size(); ++i) {
    // Only entries whose input offset names a movie fragment are checked, which leaves the
    // trailing offset-0 entry alone.
    if (type_at(input, indexed_before[i]) == MOOF) {
      EXPECT_EQ(type_at(output, indexed_after[i]), MOOF) << i;
    }
  }
}

// Every Seek and every CueClusterPosition of a Matroska file points at an
// element of the ID it names, and every size is known. Returns the Seek count.
int expect_mkv_positions(const Bytes& file) {
  using namespace qor::capture;
  const Element header = element(file, 0, file.size());
  const Element segment = element(file, header.end, file.size() - header.end);
  // The Segment must end exactly at the end of the file.
  EXPECT_EQ(segment.end, file.size());
  const ByteView data =
      ByteView(file).subspan(segment.data_offset, segment.end - segment.data_offset);
  const auto data_of = [](ByteView buffer, const Element& found) {
    return buffer.subspan(found.data_offset, found.end - found.data_offset);
  };
  const std::vector<Element> children = elements(data);
  // Maps each top-level child's offset, relative to the Segment data, to its ID. Seek and cue
  // positions use the same base, so lookups line up. operator[] gives ID 0 for a position where no
  // element starts, and that fails the checks below.
  std::map<std::uint64_t, std::uint64_t> id_at;
  for (const Element& child : children) id_at[child.offset] = child.id;
  int seeks = 0;
  bool tags_sought = false;
  for (const Element& child : children) {
    if (child.id == SEEK_HEAD) {
      for (const Element& seek : elements(data_of(data, child))) {
        if (seek.id != SEEK) continue;
        std::uint64_t id = 0;
        std::uint64_t position = 0;
        // Each Seek's fields are read from the Seek's data inside the SeekHead's data; absent
        // fields leave the ID and position at 0.
        for (const Element& field : elements(data_of(data_of(data, child), seek))) {
          const ByteView value = data_of(data_of(data_of(data, child), seek), field);
          if (field.id == SEEK_ID) id = big_endian(value);
          if (field.id == SEEK_POSITION) position = big_endian(value);
        }
        EXPECT_EQ(id_at[position], id) << "Seek to " << position;
        // At least one Seek across all SeekHeads must name the Tags element, checked after the
        // walk.
        tags_sought = tags_sought || id == TAGS;
        ++seeks;
      }
    }
    if (child.id == CUES) {
      for (const Element& point : elements(data_of(data, child))) {
        if (point.id != CUE_POINT) continue;
        const ByteView point_data = data_of(data_of(data, child), point);
        for (const Element& track : elements(point_data)) {
          if (track.id != CUE_TRACK_POSITIONS) continue;
          for (const Element& field : elements(data_of(point_data, track))) {
            if (field.id != CUE_CLUSTER_POSITION) continue;
            // Every cue cluster position must land on a Cluster, so seeking still works after
            // elements have moved.
            const std::uint64_t position = big_endian(data_of(data_of(point_data, track), field));
            EXPECT_EQ(id_at[position], CLUSTER) << "Cue to " << position;
          }
        }
      }
    }
  }
  EXPECT_TRUE(tags_sought);
  return seeks;
}

// Which program writes the recording; this selects the branch in record(const Recording&).
enum class Recorder { ffmpeg, mkvmerge, gstreamer };

struct Recording {
  const char* name;
  const char* file;
  // The options go into the command line before the output path.
  std::vector<std::string> options;  // ffmpeg's, mkvmerge's, or a pipeline's encoder ! muxer
  // Selects the Matroska position checks and the upper-case tag keys that ffprobe reports for
  // Matroska.
  bool matroska = false;
  // The recording carries the old tags, so the title must survive and the old artist text must
  // vanish when the file is rebuilt.
  bool had_title = false;
  bool in_place = true;  // only the patched bytes change; nothing moves
  Recorder recorder = Recorder::ffmpeg;
};

// Names the recording in the test's name and messages.
void PrintTo(const Recording& recording, std::ostream* stream) { *stream << recording.name; }

// At 5 frames per second, -g 5 gives a keyframe at 0 s and at 1 s, which the seek to 1 s and the
// keyframe fragmenting rely on.
const std::vector<std::string> MP4_CODECS{"-c:v", "mpeg4", "-g", "5", "-c:a", "aac"};
// An old artist and comment that tagging must replace, and a title that it must keep.
const std::vector<std::string> OLD_TAGS{"-metadata", "artist=Old artist",
                                        "-metadata", "comment=Old comment",
                                        "-metadata", "title=Kept title"};

// Takes `first` by value and appends `second` to that copy.
std::vector<std::string> join(std::vector<std::string> first,
                              const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// Codecs, old tags, and the given -movflags value.
std::vector<std::string> mp4_with(const std::string& flags) {
  return join(join(MP4_CODECS, OLD_TAGS), {"-movflags", flags});
}

// Fields by position: name, file, options, matroska, had_title, in_place, recorder. Entries that
// give no in_place, and plain mkvmerge, must change only the patched ranges. Live, faststart,
// fragmented and the remaining mkvmerge and GStreamer layouts may move bytes.
const Recording RECORDINGS[] = {
    {"mp4 movie at the end", "rec.mp4", MP4_CODECS},
    {"mp4 already tagged", "rec.mp4", join(MP4_CODECS, OLD_TAGS), false, true},
    {"mov tagged by ffmpeg", "rec.mov", join(MP4_CODECS, OLD_TAGS), false, true},
    {"matroska", "rec.mkv", MP4_CODECS, true},
    {"matroska already tagged", "rec.mkv", join(MP4_CODECS, OLD_TAGS), true, true},
    {"webm", "rec.webm", {"-c:v", "libvpx", "-g", "5", "-c:a", "libopus"}, true},
    {"matroska written live", "rec.mkv", join(join(MP4_CODECS, OLD_TAGS), {"-live", "1"}), true,
     true, false},
    {"mp4 faststart", "rec.mp4", mp4_with("+faststart"), false, true, false},
    {"mov faststart", "rec.mov", mp4_with("+faststart"), false, true, false},
    {"mp4 faststart with free room", "rec.mp4",
     join(join(MP4_CODECS, OLD_TAGS), {"-moov_size", "4096"}), false, true, false},
    {"mp4 fragmented, base offsets, index", "rec.mp4", mp4_with("frag_keyframe+empty_moov"), false,
     true, false},
    {"mp4 fragmented, offsets from the fragment", "rec.mp4",
     mp4_with("frag_keyframe+empty_moov+default_base_moof"), false, true, false},
    {"mov fragmented", "rec.mov", mp4_with("frag_keyframe+empty_moov"), false, true, false},
    {"mp4 fragmented with segment indexes", "rec.mp4", mp4_with("frag_keyframe+dash"), false, true,
     false},
    {"mkvmerge", "rec.mkv", {}, true, true, true, Recorder::mkvmerge},
    {"mkvmerge without SeekHead",
     "rec.mkv",
     {"--engage", "no_meta_seek"},
     true,
     true,
     false,
     Recorder::mkvmerge},
    {"mkvmerge with two SeekHeads",
     "rec.mkv",
     {"--clusters-in-meta-seek"},
     true,
     true,
     false,
     Recorder::mkvmerge},
    {"GStreamer webm, Voids inside the SeekHead",
     "rec.webm",
     {"vp8enc", "!", "webmmux"},
     true,
     false,
     false,
     Recorder::gstreamer},
    {"GStreamer live webm",
     "rec.webm",
     {"vp8enc", "!", "webmmux", "streamable=true"},
     true,
     false,
     false,
     Recorder::gstreamer},
    {"GStreamer mov faststart",
     "rec.mov",
     {"jpegenc", "!", "qtmux", "faststart=true"},
     false,
     false,
     false,
     Recorder::gstreamer},
    {"GStreamer mov fragmented",
     "rec.mov",
     {"jpegenc", "!", "qtmux", "fragment-duration=500"},
     false,
     false,
     false,
     Recorder::gstreamer},
};

// Each test gets its own temporary directory. files_ numbers the metadata files so that none
// overwrites another.
class CaptureCommand : public testing::Test {
 protected:
  // Two seconds of test picture and tone, written by ffmpeg with `options`.
  fs::path record(const std::string& name, const std::vector<std::string>& options) {
    // Two lavfi sources: a 64x48 test picture at 5 frames per second and a 440 Hz tone sampled at
    // 8 kHz, both 2 s long.
    std::vector<std::string> argv{
        FFMPEG, "-nostdin", "-v", "error",
        "-f",   "lavfi",    "-i", "testsrc=size=64x48:rate=5:duration=2",
        "-f",   "lavfi",    "-i", "sine=frequency=440:sample_rate=8000:duration=2"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((dir_ / name).string());
    const auto result = run_tool(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The path is returned even when ffmpeg failed; the failed expectation already marks the test.
    return dir_ / name;
  }

  // The recording as its recorder writes it: mkvmerge remuxes an ffmpeg
  // recording (tags and title included); GStreamer records ten frames of its
  // test picture.
  fs::path record(const Recording& recording) {
    const fs::path path = dir_ / recording.file;
    std::vector<std::string> argv;
    // ffmpeg recordings go straight through the first overload with their own file name.
    if (recording.recorder == Recorder::ffmpeg) return record(recording.file, recording.options);
    if (recording.recorder == Recorder::mkvmerge) {
      // mkvmerge remuxes an ffmpeg Matroska that already carries the old tags and title.
      const fs::path source = record("source.mkv", join(MP4_CODECS, OLD_TAGS));
      argv =
          join({MKVMERGE, "-q", "-o", path.string()}, join(recording.options, {source.string()}));
    } else {
      // Ten buffers at 5 frames per second give 2 s of picture. The recording's encoder and muxer
      // sit between the caps and the file sink.
      argv = join({GST_LAUNCH, "-q", "videotestsrc", "num-buffers=10", "!",
                   "video/x-raw,width=64,height=48,framerate=5/1", "!"},
                  join(recording.options, {"!", "filesink", "location=" + path.string()}));
    }
    const auto result = run_tool(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The intermediate source is deleted once mkvmerge has written the recording.
    if (recording.recorder == Recorder::mkvmerge) fs::remove(dir_ / "source.mkv");
    return path;
  }

  fs::path metadata_file(std::string_view content = METADATA) {
    // Names run meta1.json, meta2.json and so on, so earlier metadata files stay in place.
    const fs::path path = dir_ / ("meta" + std::to_string(++files_) + ".json");
    write_file(path, content);
    return path;
  }

  qor::test::ProcessResult run(std::vector<std::string> args) {
    // Prepends the built binary to the arguments.
    args.insert(args.begin(), binary_path());
    return run_process(args);
  }

  qor::test::ProcessResult tag(const fs::path& input, const fs::path& output,
                               const std::string& player = PLAYER) {
    // Writes a fresh metadata file holding METADATA for each call.
    return run(
        {"--tag-capture", input.string(), output.string(), player, metadata_file().string()});
  }

  // A refusal: exit 2, exactly `message` on standard error, no OUTPUT left.
  void expect_refused(const qor::test::ProcessResult& result, const fs::path& output,
                      const std::string& message) {
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message + "\n");
    // symlink_status makes even a dangling symlink at OUTPUT count as output left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
  }

  nlohmann::json probe(const fs::path& file) {
    // -count_packets fills nb_read_packets, so comparing streams also compares packet counts.
    const auto result =
        run_tool({FFPROBE, "-v", "error", "-count_packets", "-show_entries",
                  "format_tags:stream=index,codec_type,codec_name,nb_read_packets", "-of", "json",
                  file.string()});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    return nlohmann::json::parse(result.out);
  }

  // Returns standard output; a failure message names the last argument.
  std::string run_quietly(const std::vector<std::string>& argv) {
    const auto result = run_tool(argv);
    EXPECT_EQ(result.exit_status, 0) << argv.back() << ": " << result.err;
    return result.out;
  }

  // ffprobe, mediainfo and (for Matroska) mkvmerge and mkvextract read the
  // new artist and comment, and the title the recorder wrote.
  void expect_tags_read(const Recording& recording, const fs::path& file, const std::string& player,
                        const std::string& metadata) {
    // Matroska tags are read back with upper-case keys, MP4 tags with lower-case ones.
    const auto tags = probe(file)["format"]["tags"];
    EXPECT_EQ(tags.value(recording.matroska ? "ARTIST" : "artist", ""), player);
    EXPECT_EQ(tags.value(recording.matroska ? "COMMENT" : "comment", ""), metadata);
    if (recording.had_title) {
      EXPECT_EQ(tags.value("title", ""), "Kept title");
    }

    const auto info =
        nlohmann::json::parse(run_quietly({MEDIAINFO, "--Output=JSON", file.string()}));
    // mediainfo's first track is the General one. It reports an MP4 artist as Performer and a
    // Matroska artist under "extra".
    const auto& general = info["media"]["track"][0];
    const auto artist =
        recording.matroska ? general["extra"].value("ARTIST", "") : general.value("Performer", "");
    EXPECT_EQ(artist, player);
    // Only the first 12 characters of the metadata must appear in mediainfo's Comment.
    EXPECT_NE(general.value("Comment", "").find(metadata.substr(0, 12)), std::string::npos)
        << general.dump();
    if (recording.had_title) {
      EXPECT_EQ(general.value("Title", ""), "Kept title");
    }
    if (!recording.matroska) return;

    // mkvmerge must recognize the container and report no errors. A failure prints its JSON
    // output.
    const auto identified = run_tool({MKVMERGE, "-J", file.string()});
    EXPECT_EQ(identified.exit_status, 0) << identified.out;
    const auto json = nlohmann::json::parse(identified.out);
    EXPECT_TRUE(json["container"].value("recognized", false));
    EXPECT_EQ(json["errors"].size(), 0u) << json["errors"].dump();
    const fs::path xml = file.string() + ".tags.xml";
    // mkvextract writes the tags as XML beside the file. The player must appear as a String value,
    // and the match id must appear too.
    run_quietly({MKVEXTRACT, file.string(), "tags", xml.string()});
    const std::string extracted = read_file(xml);
    EXPECT_NE(extracted.find("<String>" + player + "</String>"), std::string::npos) << extracted;
    EXPECT_NE(extracted.find("m-7"), std::string::npos) << extracted;
  }

  // The same streams and packets, a clean decode, the same first frame after
  // seeking to the middle, and streamable (index before media) as before.
  void expect_same_media(const fs::path& input, const fs::path& output) {
    // Codec, type and packet count of every stream must be equal.
    EXPECT_EQ(probe(output)["streams"], probe(input)["streams"]);
    const auto streamable = [&](const fs::path& file) {
      const auto info =
          nlohmann::json::parse(run_quietly({MEDIAINFO, "--Output=JSON", file.string()}));
      return info["media"]["track"][0].value("IsStreamable", "");
    };
    EXPECT_EQ(streamable(output), streamable(input));
    // framemd5 with stream copy hashes every packet without decoding, so any packet that is
    // changed, lost or reordered shows.
    const auto packets = [&](const fs::path& file) {
      return run_quietly({FFMPEG, "-nostdin", "-v", "error", "-i", file.string(), "-map", "0", "-c",
                          "copy", "-f", "framemd5", "-"});
    };
    EXPECT_EQ(packets(output), packets(input));
    expect_decodes(output);
    // Seeks to 1 s and hashes the first video frame there, which checks that the index still leads
    // to the right media.
    const auto middle = [&](const fs::path& file) {
      return run_quietly({FFMPEG, "-nostdin", "-v", "error", "-ss", "1", "-i", file.string(),
                          "-map", "0:v:0", "-frames:v", "1", "-f", "framemd5", "-"});
    };
    const std::string frame = middle(input);
    // framemd5 frame lines contain ", ", so this rules out comparing two empty outputs.
    EXPECT_NE(frame.find(", "), std::string::npos) << "no frame after seeking";
    EXPECT_EQ(middle(output), frame);
  }

  void expect_decodes(const fs::path& file) {
    // A full decode to the null muxer must exit 0 and print nothing at error level.
    const auto result =
        run_tool({FFMPEG, "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
  }

  qor::test::TempDir dir_;
  int files_ = 0;
};

// Anything after --capture-capabilities is ignored, even another command. The line lists the four
// containers the tagger accepts.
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

// Zero, three and five operands all give the usage line with exit 2.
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

// --tag-capture is only a command as the first argument. Here the run takes another path, which
// fails asking for --pipe-name.
TEST_F(CaptureCommand, OnlyTheFirstArgumentNamesACaptureCommand) {
  const auto result = run({"--self", "--tag-capture", "a", "b", "c", "d"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_TRUE(result.err.starts_with("[sentrel/err] falta --pipe-name\n")) << result.err;
}

// One case per recording, so that they run side by side.
class TaggedRecording : public CaptureCommand, public testing::WithParamInterface<Recording> {};

// Per recording: tag it, then check the tags with every tool, the media, the stream count, and the
// positions or layout. Next, check which bytes changed. Finally, tag the output again and check
// that round against the original input.
TEST_P(TaggedRecording, IsReadByEveryToolWithTheSameMediaAndPositions) {
  const Recording& recording = GetParam();
  // Only GStreamer recordings need an optional tool; the others always run.
  if (recording.recorder == Recorder::gstreamer && !fs::exists(GST_LAUNCH)) {
    GTEST_SKIP() << "GStreamer is not installed";
  }
  const fs::path input = record(recording);
  const fs::path output = dir_ / (std::string("tagged-") + recording.file);
  const auto result = tag(input, output);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  expect_tags_read(recording, output, PLAYER, METADATA);
  expect_same_media(input, output);
  // GStreamer records the picture alone; the others add the tone.
  EXPECT_EQ(probe(output)["streams"].size(), recording.recorder == Recorder::gstreamer ? 1u : 2u);
  const Bytes original = bytes_of(input);
  const Bytes tagged = bytes_of(output);
  // Matroska must have at least one Seek, each pointing at the element it names.
  if (recording.matroska) {
    EXPECT_GT(expect_mkv_positions(tagged), 0);
  } else {
    expect_mp4_layout(original, tagged);
  }
  // In-place layouts may differ from the input only inside the patched ranges.
  if (recording.in_place) {
    expect_only_patched(original, tagged,
                        recording.matroska ? mkv_patches(original) : mp4_patches(original));
  } else if (!recording.matroska && recording.had_title) {
    // A movie box rebuilt in place leaves no old one behind with the old items.
    const std::string_view old_artist = "Old artist";
    // The old artist must be in the input, so that its absence from the output means something.
    EXPECT_NE(std::search(original.begin(), original.end(), old_artist.begin(), old_artist.end()),
              original.end());
    EXPECT_EQ(std::search(tagged.begin(), tagged.end(), old_artist.begin(), old_artist.end()),
              tagged.end());
  }

  // A second round with different values, which checks that a tagged output is a valid input for
  // tagging again.
  const fs::path again = dir_ / (std::string("again-") + recording.file);
  const std::string metadata = "{\"round\":2,\"match\":\"m-7\"}";
  ASSERT_EQ(run({"--tag-capture", output.string(), again.string(), "Second",
                 metadata_file(metadata).string()})
                .exit_status,
            0);
  expect_tags_read(recording, again, "Second", metadata);
  // Media is compared with the original, so two rounds of tagging together still keep the packets
  // unchanged.
  expect_same_media(input, again);
  if (recording.matroska) {
    expect_mkv_positions(bytes_of(again));
  } else {
    expect_mp4_layout(original, bytes_of(again));
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLayout, TaggedRecording, testing::ValuesIn(RECORDINGS),
                         [](const testing::TestParamInfo<Recording>& param) {
                           // gtest parameter names allow only letters, digits and '_'. For
                           // example, "mp4 fragmented, base offsets, index" becomes
                           // "mp4_fragmented__base_offsets__index".
                           std::string name = param.param.name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_F(CaptureCommand, TaggingATaggedOutputAgainReplacesTheValues) {
  // The movie-at-end MP4 and the plain Matroska. Their outputs go to a directory of their own,
  // under names with no extension.
  for (const Recording& recording : {RECORDINGS[0], RECORDINGS[3]}) {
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
    // The recording is removed once both rounds are done.
    fs::remove(input);
  }
}

// An ffmpeg MOV stores the old artist and comment as text atoms. Tagging must drop exactly those
// two, keep the other items in order, and add one "meta" at the end.
TEST_F(CaptureCommand, AMovKeepsNoOldArtistOrCommentTextAtoms) {
  using namespace qor::capture;
  const fs::path input = record("rec.mov", join(MP4_CODECS, OLD_TAGS));
  std::vector<std::uint32_t> expected;
  for (const std::uint32_t type : user_data_types(bytes_of(input))) {
    if (type != ARTIST && type != COMMENT) expected.push_back(type);
  }
  // Exactly two of the items are artist or comment atoms; otherwise the check below would prove
  // nothing.
  ASSERT_EQ(expected.size() + 2, user_data_types(bytes_of(input)).size())
      << "ffmpeg wrote no text atoms";
  expected.push_back(META);
  ASSERT_EQ(tag(input, dir_ / "out.mov").exit_status, 0);
  EXPECT_EQ(user_data_types(bytes_of(dir_ / "out.mov")), expected);
}

// Each file's name claims the other container. Upper-case ARTIST shows a Matroska was tagged, and
// lower-case artist shows an MP4 was.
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
  // 512 bytes of player and 16384 bytes of metadata are the largest accepted, and the whole
  // comment must come back. One byte more of either is refused, each with its own message.
  EXPECT_EQ(with(std::string(512, 'p'), metadata_file(std::string(16384, 'm')), dir_ / "ok.mp4")
                .exit_status,
            0);
  EXPECT_EQ(probe(dir_ / "ok.mp4")["format"]["tags"].value("comment", "").size(), 16384u);
  expect_refused(with("p", metadata_file(std::string(16385, 'm')), dir_ / "out1"), dir_ / "out1",
                 "Metadata too large");
  expect_refused(with(std::string(513, 'p'), metadata_file("{}"), dir_ / "out2"), dir_ / "out2",
                 "Capture metadata too large");
}

TEST_F(CaptureCommand, MetadataMustBeARegularFileOfShallowJson) {
  const fs::path input = record("rec.mp4", MP4_CODECS);
  // A FIFO with no writer: opening it for reading would block.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  const auto with = [&](const fs::path& metadata, const fs::path& output) {
    return run({"--tag-capture", input.string(), output.string(), "p", metadata.string()});
  };
  // Neither blocks: a FIFO without a writer, a device without end. A tagger
  // that waits for a writer gets one after 10 s, so the test fails rather
  // than hang.
  std::jthread rescuer([fifo = dir_ / "fifo.json"](std::stop_token stop) {
    for (int i = 0; i < 1000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stop.stop_requested()) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
  });
  expect_refused(with(dir_ / "fifo.json", dir_ / "out1"), dir_ / "out1", "Metadata file is not a regular file");
  rescuer.request_stop();
  // /dev/zero is a character device that never ends.
  expect_refused(with("/dev/zero", dir_ / "out2"), dir_ / "out2", "Metadata file is not a regular file");
  // 65 levels of nesting are refused and 64 are accepted, so the limit is 64 levels inclusive.
  expect_refused(with(metadata_file(std::string(65, '[') + std::string(65, ']')), dir_ / "out3"), dir_ / "out3",
                 "Metadata nests too deeply");
  EXPECT_EQ(with(metadata_file(std::string(64, '[') + std::string(64, ']')), dir_ / "ok.mp4").exit_status, 0);
}

TEST_F(CaptureCommand, CapabilitiesLineThatCannotBeWrittenIsNoSuccess) {
  // Writing to /dev/full fails, so the capabilities line cannot be written and the exit status
  // must be 9, not 0.
  const auto result = run_process({binary_path(), "--capture-capabilities"}, {.stdout_file = "/dev/full"});
  EXPECT_EQ(result.exit_status, 9);
}

// Every refused input reuses the same output path. Each refusal must leave nothing there, and its
// message must come unchanged, including the system error text for missing files.
TEST_F(CaptureCommand, RefusalsLeaveNoOutput) {
  const fs::path recording = record("rec.mp4", MP4_CODECS);
  const fs::path link = dir_ / "link.mp4";
  fs::create_symlink(recording, link);
  write_file(dir_ / "empty.mp4", "");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.mp4").c_str(), 0600), 0);
  const fs::path output = dir_ / "out.mp4";

  // The symlink points at a good recording, so the refusal comes from the link itself.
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
  // An existing file at OUTPUT makes the run fail, and its content must stay exactly as it was.
  write_file(output, "someone else's file");
  const auto result = tag(input, output);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.err, "Cannot create new output\n");
  EXPECT_EQ(read_file(output), "someone else's file");

  // A dangling symlink as OUTPUT is not followed: its target must not be created.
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
  // ftyp box of 16 bytes, movie box of 28, mdat of 16, for 60 bytes. Then a free box header of
  // size SIZE - 60 covers the rest up to 16 MiB.
  Bytes start = box(fourcc("ftyp"), Bytes(8, 'i'));
  append(start, box(MOOV, box(fourcc("mvhd"), Bytes(12, 0))));
  append(start, box(MDAT, Bytes(8, 1)));
  append(start, integer(SIZE - start.size(), 4));
  append(start, integer(FREE, 4));
  const fs::path input = dir_ / "growing.mp4";
  write_file(input, qor::as_text(start));
  // Extends the file with zeros up to SIZE, so the free box's content really exists.
  fs::resize_file(input, SIZE);

  // One appended box of exactly PAGE bytes, header included, so each append ends on a box
  // boundary.
  const Bytes page = box(FREE, Bytes(PAGE - 8, 0));
  std::atomic<bool> stop = false;
  std::atomic<int> appended = 0;
  std::jthread appender([&] {
    const int fd = ::open(input.c_str(), O_WRONLY | O_APPEND);
    // Appends until told to stop or until a write comes up short; appended lets the main thread
    // know growth has begun.
    while (!stop && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
      ++appended;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(fd);
  });
  // Waits up to 10 s for the first append, so the file is already growing when tagging starts.
  for (int i = 0; i < 10000 && appended == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto result = tag(input, dir_ / "out.mp4");
  // Growth stops only after the command returns; the jthread joins when it goes out of scope.
  stop = true;
  expect_refused(result, dir_ / "out.mp4", "Recording changed during metadata write");
}

}  // namespace
