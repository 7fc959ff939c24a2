// The Matroska/WebM writer on hand-built files: EBML coding tables, layouts
// that real muxers rarely write, and every refusal with its exact message.
#include "capture/mkv.h"

#include <string>

#include "capture/buffer.h"
#include "capture/mkv_format.h"
#include "capture/test_support.h"
#include "tests/support/test_support.h"

namespace qor::capture {
namespace {

using test::cat;
using test::hex;
using test::text;

const Bytes EBML_HEAD = ebml(EBML_HEADER, ebml(0x4282, text("matroska")));
const Bytes INFO_ELEMENT = ebml(INFO, ebml(0x2AD7B1, integer(1000000, 3)));
// SimpleBlock A3 with a few frame bytes: stands for media data.
const Bytes CLUSTER_ELEMENT = ebml(CLUSTER, hex("E7 81 00 A3 86 81 00 00 80 AB CD"));
const Bytes CRC = hex("BF 84 01 02 03 04");

Bytes seek(std::uint64_t id, std::uint64_t position) {
  return ebml(SEEK,
              cat({ebml(SEEK_ID, integer(id, 4)), ebml(SEEK_POSITION, integer(position, 8))}));
}

// A Seek whose position has the fewest bytes that hold it.
Bytes short_seek(std::uint64_t id, std::uint64_t position) {
  const std::size_t width = position < 0x100 ? 1 : position < 0x10000 ? 2 : 4;
  return ebml(SEEK,
              cat({ebml(SEEK_ID, integer(id, 4)), ebml(SEEK_POSITION, integer(position, width))}));
}

// Cues with one CuePoint for track 1 at time 0 in the Cluster at `position`,
// written in `width` bytes. The one-byte IDs are written by hand.
Bytes cues_at(std::uint64_t position, std::size_t width) {
  const Bytes track_positions = cat({hex("F7 81 01 F1"), vint(width, 1), integer(position, width)});
  const Bytes point = cat({hex("BB"), vint(3 + 2 + track_positions.size(), 1), hex("B3 81 00 B7"),
                           vint(track_positions.size(), 1), track_positions});
  return ebml(CUES, point);
}

const Bytes UNKNOWN_SIZE = hex("01 FF FF FF FF FF FF FF");

// A Segment with an 8-byte size field (or `width` bytes) around `children`.
Bytes segment(ByteView children, std::size_t width = 8) {
  return cat({integer(SEGMENT, 4), vint(children.size(), width), children});
}

Bytes tag_with(std::string_view artist, std::string_view comment) {
  const auto simple = [](std::string_view name, std::string_view value) {
    return ebml(SIMPLE_TAG, cat({ebml(TAG_NAME, text(name)), ebml(TAG_STRING, text(value))}));
  };
  return ebml(TAG, cat({hex("63 C0 80"), simple("ARTIST", artist), simple("COMMENT", comment)}));
}

// The Tags that tagging with the player "P" and the metadata "{}" appends to a
// file without tags.
const Bytes NEW_TAGS =
    hex("12 54 C3 67 A8 73 73 A5 63 C0 80"
        "67 C8 8D 45 A3 86 41 52 54 49 53 54 44 87 81 50"
        "67 C8 8F 45 A3 87 43 4F 4D 4D 45 4E 54 44 87 82 7B 7D");

class MkvTagging : public testing::Test {
 protected:
  std::filesystem::path write(const Bytes& input) {
    const auto path = dir_ / ("in" + std::to_string(++runs_));
    qor::test::write_file(path, as_text(input));
    return path;
  }

  // Tags the file at `path` into a new file and returns the output's bytes.
  Bytes tag_file(const std::filesystem::path& path, std::uint64_t size,
                 std::string_view player = "P", std::string_view metadata = "{}") {
    const auto out = dir_ / ("out" + std::to_string(runs_));
    {
      File in(path, Create::no);
      File output(out, Create::yes);
      tag_mkv(in, output, size, player, metadata);
      output.sync();
    }
    return text(qor::test::read_file(out));
  }

  Bytes tag(const Bytes& input, std::string_view player = "P", std::string_view metadata = "{}") {
    return tag_file(write(input), input.size(), player, metadata);
  }

  // The message of a failed tagging, which must have written nothing.
  std::string failure_of_file(const std::filesystem::path& path, std::uint64_t size) {
    try {
      tag_file(path, size);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(qor::test::read_file(dir_ / ("out" + std::to_string(runs_))), "");
      return error.what();
    }
    return "no failure";
  }

  std::string failure(const Bytes& input) { return failure_of_file(write(input), input.size()); }

  qor::test::TempDir dir_;
  int runs_ = 0;
};

TEST(Ebml, ElementHeaders) {
  const Bytes buffer = hex("00 EC 82 00 00 1A 45 DF A3 01 00 00 00 00 00 00 02 AA BB");
  const Element void_element = element(buffer, 1, 4);
  EXPECT_EQ(void_element.offset, 1u);
  EXPECT_EQ(void_element.data_offset, 3u);
  EXPECT_EQ(void_element.end, 5u);
  EXPECT_EQ(void_element.id, VOID);
  EXPECT_EQ(void_element.id_width, 1u);
  EXPECT_EQ(void_element.size_width, 1u);
  const Element header = element(buffer, 5, 14);
  EXPECT_EQ(header.id, EBML_HEADER);
  EXPECT_EQ(header.id_width, 4u);
  EXPECT_EQ(header.size_width, 8u);
  EXPECT_EQ(header.data_offset, 17u);
  EXPECT_EQ(header.end, 19u);
}

TEST(Ebml, BrokenElementHeaders) {
  const struct {
    Bytes buffer;
    std::uint64_t limit;
    const char* message;
  } cases[] = {
      {{}, 0, "Invalid EBML ID"},
      {hex("00 81"), 2, "Invalid EBML ID"},
      {hex("08 00 00 00 00 81"), 6, "Invalid EBML ID width"},
      {hex("1A 45 DF"), 3, "Invalid integer"},
      {hex("EC"), 1, "Invalid EBML size"},
      {hex("EC 00"), 2, "Invalid EBML size"},
      {hex("EC 40"), 2, "Invalid integer"},
      {hex("EC FF"), 2, "Unfinished/unknown-size Matroska element"},
      {hex("EC 01 FF FF FF FF FF FF FF"), 9, "Unfinished/unknown-size Matroska element"},
      {hex("EC 82 00"), 3, "Truncated EBML element"},
      {hex("EC 82 00 00"), 3, "Truncated EBML element"},
  };
  for (const auto& [buffer, limit, message] : cases)
    EXPECT_FAILS_WITH(element(buffer, 0, limit), message);
}

TEST(Ebml, ElementsRunToTheEndOfTheBuffer) {
  EXPECT_TRUE(elements({}).empty());
  const auto found = elements(hex("EC 80 BF 82 01 02 EC 81 00"));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].id, CRC32);
  EXPECT_EQ(found[2].offset, 6u);
  EXPECT_FAILS_WITH(elements(hex("EC 80 EC 83 00")), "Truncated EBML element");

  Bytes many;
  for (int i = 0; i < 100000; ++i) append(many, hex("EC 80"));
  EXPECT_EQ(elements(many).size(), 100000u);
  append(many, hex("EC 80"));
  EXPECT_FAILS_WITH(elements(many), "Too many EBML elements");
}

TEST(Ebml, Vints) {
  const struct {
    std::uint64_t value;
    std::size_t width;
    const char* bytes;
  } cases[] = {
      {0, 0, "80"},
      {0x7E, 0, "FE"},
      {0x7F, 0, "40 7F"},
      {0x3FFE, 0, "7F FE"},
      {0x3FFF, 0, "20 3F FF"},
      {0xFFFFFFE, 0, "1F FF FF FE"},
      {0xFFFFFFF, 0, "08 0F FF FF FF"},
      {0xFFFFFFFFFFFFFE, 0, "01 FF FF FF FF FF FF FE"},
      {5, 1, "85"},
      {5, 8, "01 00 00 00 00 00 00 05"},
  };
  for (const auto& [value, width, bytes] : cases)
    EXPECT_EQ(vint(value, width), hex(bytes)) << value;
  EXPECT_FAILS_WITH(vint(0x7F, 1), "EBML size overflow");
  EXPECT_FAILS_WITH(vint(0xFFFFFFF, 4), "EBML size overflow");
  EXPECT_FAILS_WITH(vint(0xFFFFFFFFFFFFFF, 0), "EBML size overflow");
  EXPECT_FAILS_WITH(vint(1, 9), "EBML size overflow");
}

TEST(Ebml, ElementsAndPadding) {
  EXPECT_EQ(ebml(TAG, text("ab")), hex("73 73 82 61 62"));
  EXPECT_EQ(ebml(TARGETS, {}), hex("63 C0 80"));
  EXPECT_EQ(ebml(0x2AD7B1, hex("01")), hex("2A D7 B1 81 01"));
  EXPECT_EQ(ebml(TAGS, Bytes(0x7F, 0)).size(), 4u + 2u + 0x7F);

  EXPECT_EQ(padding(2), hex("EC 80"));
  EXPECT_EQ(padding(5), hex("EC 83 00 00 00"));
  EXPECT_EQ(padding(0x80), cat({hex("EC FE"), Bytes(0x7E, 0)}));
  EXPECT_EQ(padding(0x81), cat({hex("EC 40 7E"), Bytes(0x7E, 0)}));
  EXPECT_EQ(padding(MAX_BUFFER).size(), MAX_BUFFER);
  for (const std::uint64_t total : {std::uint64_t{0}, std::uint64_t{1}, MAX_BUFFER + 1}) {
    EXPECT_FAILS_WITH(padding(total), "Insufficient metadata padding") << total;
  }
}

TEST_F(MkvTagging, TheSeekHeadGrowsIntoTheVoidAndTheTagsAreAppended) {
  const Bytes seek_head = ebml(SEEK_HEAD, seek(INFO, 0x40));
  const Bytes children = cat({seek_head, padding(40), INFO_ELEMENT, CLUSTER_ELEMENT});
  const Bytes input = cat({EBML_HEAD, segment(children)});
  const std::uint64_t tags_position = children.size();
  const Bytes new_seek_head =
      cat({ebml(SEEK_HEAD, cat({seek(INFO, 0x40), hex("4D BB 92 53 AB 84 12 54 C3 67 53 AC 88"),
                                integer(tags_position, 8)})),
           padding(40 - 21)});
  const Bytes expected =
      cat({EBML_HEAD, integer(SEGMENT, 4), vint(children.size() + NEW_TAGS.size(), 8),
           new_seek_head, INFO_ELEMENT, CLUSTER_ELEMENT, NEW_TAGS});
  EXPECT_EQ(tag(input), expected);
}

TEST_F(MkvTagging, OldTagsAreVoidedAndGatheredBeforeTheNewTag) {
  const Bytes old_tag = tag_with("old", "first");
  const Bytes other_tag = ebml(TAG, hex("63 C0 80"));
  const Bytes tags_one = ebml(TAGS, cat({CRC, old_tag, padding(3)}));
  const Bytes tags_two = ebml(TAGS, other_tag);
  const Bytes seek_head = ebml(SEEK_HEAD, cat({CRC, seek(INFO, 1), seek(TAGS, 2), padding(4)}));
  const Bytes children = cat({seek_head, INFO_ELEMENT, tags_one, CLUSTER_ELEMENT, tags_two});
  const Bytes input = cat({EBML_HEAD, segment(children)});

  const Bytes new_tags = ebml(TAGS, cat({old_tag, padding(3), other_tag, tag_with("P", "{}")}));
  const Bytes rebuilt_head =
      ebml(SEEK_HEAD, cat({seek(INFO, 1), padding(4), seek(TAGS, children.size())}));
  ASSERT_EQ(rebuilt_head.size() + 6, seek_head.size());
  const Bytes expected =
      cat({EBML_HEAD, integer(SEGMENT, 4), vint(children.size() + new_tags.size(), 8), rebuilt_head,
           padding(6), INFO_ELEMENT, padding(tags_one.size()), CLUSTER_ELEMENT,
           padding(tags_two.size()), new_tags});
  EXPECT_EQ(tag(input), expected);
}

TEST_F(MkvTagging, TaggingAgainReplacesTheSeekEntryWithoutAnyVoid) {
  const Bytes seek_head = ebml(SEEK_HEAD, seek(INFO, 0));
  const Bytes input =
      cat({EBML_HEAD, segment(cat({seek_head, padding(21), INFO_ELEMENT, CLUSTER_ELEMENT}))});
  const Bytes once = tag(input, "first", "1");
  const Bytes twice = tag(once, "second", "2");
  ASSERT_EQ(
      twice.size(),
      once.size() + ebml(TAGS, cat({tag_with("first", "1"), tag_with("second", "2")})).size());
  const std::size_t head_at = EBML_HEAD.size() + 12;
  const std::size_t head_size = seek_head.size() + 21;
  EXPECT_EQ(Bytes(twice.begin() + head_at, twice.begin() + head_at + head_size),
            ebml(SEEK_HEAD, cat({seek(INFO, 0), seek(TAGS, once.size() - head_at)})));
}

TEST_F(MkvTagging, VoidsInsideTheSeekHeadCountAsRoom) {
  const Bytes seek_head =
      ebml(SEEK_HEAD, cat({seek(INFO, 0x40), padding(12), seek(TRACKS, 0x50), padding(12)}));
  const Bytes children = cat({seek_head, INFO_ELEMENT, CLUSTER_ELEMENT});
  const Bytes expected_head = cat(
      {ebml(SEEK_HEAD, cat({seek(INFO, 0x40), seek(TRACKS, 0x50), seek(TAGS, children.size())})),
       padding(3)});
  ASSERT_EQ(expected_head.size(), seek_head.size());
  EXPECT_EQ(tag(cat({EBML_HEAD, segment(children)})),
            cat({EBML_HEAD, integer(SEGMENT, 4), vint(children.size() + NEW_TAGS.size(), 8),
                 expected_head, INFO_ELEMENT, CLUSTER_ELEMENT, NEW_TAGS}));
}

TEST_F(MkvTagging, ARoomOneByteTooLargeWidensTheSeekHeadSize) {
  const Bytes seek_head = ebml(SEEK_HEAD, seek(INFO, 0));
  const Bytes children = cat({seek_head, padding(22), INFO_ELEMENT, CLUSTER_ELEMENT});
  const Bytes content = cat({seek(INFO, 0), seek(TAGS, children.size())});
  EXPECT_EQ(tag(cat({EBML_HEAD, segment(children)})),
            cat({EBML_HEAD, integer(SEGMENT, 4), vint(children.size() + NEW_TAGS.size(), 8),
                 integer(SEEK_HEAD, 4), vint(content.size(), 2), content, INFO_ELEMENT,
                 CLUSTER_ELEMENT, NEW_TAGS}));
}

// The layout of a file that needs a new front: one SeekHead of short
// positions without room after it, a Cluster that the Cues point at, and a
// second SeekHead at the end that points at the Cluster and back at the first.
class MkvFront : public MkvTagging {
 protected:
  Bytes first_head(std::uint64_t info, std::uint64_t cues) {
    return ebml(SEEK_HEAD, cat({short_seek(INFO, info), short_seek(CUES, cues)}));
  }
  Bytes second_head(std::uint64_t cluster) {
    return ebml(SEEK_HEAD, cat({seek(CLUSTER, cluster), seek(SEEK_HEAD, 0), seek(TAGS, 7)}));
  }
};

TEST_F(MkvFront, EveryPositionMovesByTheInsertedFront) {
  // Positions: Info 1 byte before and after; Cues 2 bytes before and after;
  // the Cluster's CueClusterPosition 1 byte before, 2 bytes after.
  const std::uint64_t info = first_head(0, 0x100).size();
  const std::uint64_t cluster = info + INFO_ELEMENT.size() + 200;
  const std::uint64_t cues = cluster + CLUSTER_ELEMENT.size();
  ASSERT_LT(cluster, 0x100u);
  const Bytes children = cat({first_head(info, cues), INFO_ELEMENT, padding(200), CLUSTER_ELEMENT,
                              cues_at(cluster, 1), second_head(cluster)});
  const Bytes input = cat({EBML_HEAD, segment(children)});

  const auto front_of = [](std::uint64_t info_at, std::uint64_t cues_at_, std::uint64_t tags) {
    return cat({ebml(SEEK_HEAD, cat({short_seek(INFO, info_at), short_seek(CUES, cues_at_),
                                     seek(TAGS, tags)})),
                padding(64)});
  };
  const std::uint64_t front = front_of(0, 0x100, 0).size();
  const Bytes moved_cues = cues_at(cluster + front, 2);
  const std::uint64_t tags = children.size() + front + 1;
  const Bytes new_second =
      ebml(SEEK_HEAD, cat({seek(CLUSTER, cluster + front), padding(seek(SEEK_HEAD, 0).size()),
                           padding(seek(TAGS, 7).size())}));
  const Bytes expected =
      cat({EBML_HEAD, integer(SEGMENT, 4), vint(tags + NEW_TAGS.size(), 8),
           front_of(info + front, cues + front, tags), padding(first_head(info, cues).size()),
           INFO_ELEMENT, padding(200), CLUSTER_ELEMENT, moved_cues, new_second, NEW_TAGS});
  EXPECT_EQ(tag(input), expected);
}

TEST_F(MkvFront, WithoutASeekHeadTheFrontIndexesTheTopElements) {
  const Bytes children = cat({INFO_ELEMENT, ebml(TRACKS, hex("AE 80")), CLUSTER_ELEMENT,
                              cues_at(INFO_ELEMENT.size() + 7, 1)});
  const Bytes input = cat({EBML_HEAD, segment(children)});
  const auto front_of = [](std::uint64_t shift, std::uint64_t tags) {
    return cat(
        {ebml(SEEK_HEAD, cat({seek(INFO, shift), seek(TRACKS, INFO_ELEMENT.size() + shift),
                              seek(CUES, INFO_ELEMENT.size() + 7 + CLUSTER_ELEMENT.size() + shift),
                              seek(TAGS, tags)})),
         padding(64)});
  };
  const std::uint64_t front = front_of(0, 0).size();
  const std::uint64_t tags = children.size() + front;
  EXPECT_EQ(tag(input),
            cat({EBML_HEAD, integer(SEGMENT, 4), vint(tags + NEW_TAGS.size(), 8),
                 front_of(front, tags), INFO_ELEMENT, ebml(TRACKS, hex("AE 80")), CLUSTER_ELEMENT,
                 cues_at(INFO_ELEMENT.size() + 7 + front, 1), NEW_TAGS}));
}

TEST_F(MkvFront, ANarrowSegmentSizeOrATooSmallRoomGetsANewFront) {
  const auto head_of = [](std::uint64_t info) { return ebml(SEEK_HEAD, seek(INFO, info)); };
  const std::uint64_t head = head_of(0).size();
  const struct {
    const char* name;
    std::uint64_t room;  // bytes of Void after the SeekHead
    std::size_t width;
  } cases[] = {{"no room", 0, 8}, {"room one byte short", 20, 8}, {"one-byte Segment size", 40, 1}};
  for (const auto& [name, room, width] : cases) {
    const Bytes after = room == 0 ? Bytes{} : padding(room);
    const Bytes children = cat({head_of(head + room), after, INFO_ELEMENT, CLUSTER_ELEMENT});
    const Bytes output =
        tag(cat({EBML_HEAD, integer(SEGMENT, 4), vint(children.size(), width), children}));
    const auto front_of = [](std::uint64_t info, std::uint64_t tags) {
      return cat({ebml(SEEK_HEAD, cat({seek(INFO, info), seek(TAGS, tags)})), padding(64)});
    };
    const std::uint64_t front = front_of(0, 0).size();
    const std::uint64_t tags = children.size() + front;
    EXPECT_EQ(output, cat({EBML_HEAD, integer(SEGMENT, 4), vint(tags + NEW_TAGS.size(), 8),
                           front_of(head + room + front, tags), padding(head), after, INFO_ELEMENT,
                           CLUSTER_ELEMENT, NEW_TAGS}))
        << name;
  }
}

TEST_F(MkvFront, TaggingAFrontedOutputAgainWorksInPlace) {
  const Bytes head = ebml(SEEK_HEAD, seek(INFO, 0));
  const Bytes input = cat({EBML_HEAD, segment(cat({ebml(SEEK_HEAD, seek(INFO, head.size())),
                                                   INFO_ELEMENT, CLUSTER_ELEMENT}))});
  const Bytes once = tag(input, "first", "1");
  const Bytes twice = tag(once, "second", "2");
  const std::size_t head_at = EBML_HEAD.size() + 12;
  const Bytes new_tags = ebml(TAGS, cat({tag_with("first", "1"), tag_with("second", "2")}));
  ASSERT_EQ(twice.size(), once.size() + new_tags.size());
  // The front SeekHead keeps its size, only the Seek for Tags changes; the
  // Void after it runs on over the old SeekHead, voided the first time.
  const std::uint64_t front = ebml(SEEK_HEAD, cat({seek(INFO, 0), seek(TAGS, 0)})).size() + 64;
  const Bytes expected_head =
      ebml(SEEK_HEAD, cat({seek(INFO, front + head.size()), seek(TAGS, once.size() - head_at)}));
  const std::uint64_t prefix = head_at + front + head.size();
  EXPECT_EQ(Bytes(twice.begin(), twice.begin() + static_cast<std::ptrdiff_t>(prefix)),
            cat({EBML_HEAD, integer(SEGMENT, 4), vint(twice.size() - head_at, 8), expected_head,
                 padding(64 + head.size())}));
}

TEST_F(MkvTagging, UnknownSizesOfALiveRecordingBecomeRealSizes) {
  const Bytes head = cat({ebml(SEEK_HEAD, seek(INFO, 0)), padding(40)});
  const Bytes cluster_data = hex("E7 81 00 A3 86 81 00 00 80 AB CD");
  const Bytes live_cluster = cat({integer(CLUSTER, 4), UNKNOWN_SIZE, cluster_data});
  const Bytes children = cat({head, INFO_ELEMENT, live_cluster, live_cluster});
  const Bytes input = cat({EBML_HEAD, integer(SEGMENT, 4), UNKNOWN_SIZE, children});
  const Bytes known_cluster =
      cat({integer(CLUSTER, 4), vint(cluster_data.size(), 8), cluster_data});
  const Bytes expected_head =
      cat({ebml(SEEK_HEAD, cat({seek(INFO, 0), seek(TAGS, children.size())})), padding(40 - 21)});
  EXPECT_EQ(tag(input),
            cat({EBML_HEAD, integer(SEGMENT, 4), vint(children.size() + NEW_TAGS.size(), 8),
                 expected_head, INFO_ELEMENT, known_cluster, known_cluster, NEW_TAGS}));
}

TEST_F(MkvTagging, ANarrowUnknownClusterSizeGrowsAndMovesWhatFollows) {
  // A one-byte unknown size cannot hold 200 bytes: the field grows to two
  // bytes, and the Seek and Cues entries after it move by one.
  const Bytes cluster_data = cat({hex("E7 81 00"), padding(200)});
  const Bytes live_cluster = cat({integer(CLUSTER, 4), hex("FF"), cluster_data});
  const auto head_of = [](std::uint64_t info, std::uint64_t cues) {
    return cat({ebml(SEEK_HEAD, cat({seek(INFO, info), seek(CUES, cues)})), padding(40)});
  };
  const std::uint64_t head_size = head_of(0, 0).size();
  const std::uint64_t cluster = head_size + INFO_ELEMENT.size();
  const std::uint64_t cues = cluster + live_cluster.size();
  const Bytes children = cat({head_of(head_size, cues), INFO_ELEMENT, live_cluster, CLUSTER_ELEMENT,
                              cues_at(cues + 5, 2)});
  const Bytes input = cat({EBML_HEAD, segment(children)});
  const Bytes expected_head = cat({ebml(SEEK_HEAD, cat({seek(INFO, head_size), seek(CUES, cues + 1),
                                                        seek(TAGS, children.size() + 1)})),
                                   padding(40 - 21)});
  EXPECT_EQ(tag(input),
            cat({EBML_HEAD, integer(SEGMENT, 4), vint(children.size() + 1 + NEW_TAGS.size(), 8),
                 expected_head, INFO_ELEMENT, integer(CLUSTER, 4), vint(cluster_data.size(), 2),
                 cluster_data, CLUSTER_ELEMENT, cues_at(cues + 6, 2), NEW_TAGS}));
}

TEST_F(MkvTagging, TheTagsEntryGoesIntoTheFirstOfTwoSeekHeads) {
  const Bytes first = cat({ebml(SEEK_HEAD, seek(INFO, 0)), padding(30)});
  const Bytes second = ebml(SEEK_HEAD, cat({seek(CLUSTER, 5), seek(TAGS, 9)}));
  const Bytes children = cat({first, INFO_ELEMENT, CLUSTER_ELEMENT, second});
  const Bytes new_first =
      cat({ebml(SEEK_HEAD, cat({seek(INFO, 0), seek(TAGS, children.size())})), padding(30 - 21)});
  const Bytes new_second = ebml(SEEK_HEAD, cat({seek(CLUSTER, 5), padding(seek(TAGS, 9).size())}));
  EXPECT_EQ(tag(cat({EBML_HEAD, segment(children)})),
            cat({EBML_HEAD, integer(SEGMENT, 4), vint(children.size() + NEW_TAGS.size(), 8),
                 new_first, INFO_ELEMENT, CLUSTER_ELEMENT, new_second, NEW_TAGS}));
}

TEST_F(MkvTagging, RefusesWhatItCannotTagSafely) {
  const Bytes seek_head = cat({ebml(SEEK_HEAD, seek(INFO, 0)), padding(30)});
  const Bytes body = cat({seek_head, INFO_ELEMENT, CLUSTER_ELEMENT});
  const struct {
    const char* name;
    Bytes input;
    const char* message;
  } cases[] = {
      {"not EBML", cat({INFO_ELEMENT, segment(body)}), "Not an EBML file"},
      {"only a header", EBML_HEAD, "Invalid EBML ID"},
      {"unknown-size Info",
       cat({EBML_HEAD, segment(cat({seek_head, integer(INFO, 4), UNKNOWN_SIZE}))}),
       "Unfinished/unknown-size Matroska element"},
      {"unknown size inside a Cluster",
       cat({EBML_HEAD,
            segment(cat({seek_head, integer(CLUSTER, 4), UNKNOWN_SIZE, hex("A3 FF 00")}))}),
       "Unfinished/unknown-size Matroska element"},
      {"cut Cluster of unknown size",
       cat({EBML_HEAD,
            segment(cat({seek_head, integer(CLUSTER, 4), UNKNOWN_SIZE, hex("A3 85 00")}))}),
       "Truncated EBML element"},
      {"second Segment after a live one",
       cat({EBML_HEAD, integer(SEGMENT, 4), UNKNOWN_SIZE, body, EBML_HEAD, segment(body)}),
       "Unsupported Matroska segment layout"},
      {"data after", cat({EBML_HEAD, segment(body), hex("EC 80")}),
       "Unsupported Matroska segment layout"},
      {"two segments", cat({EBML_HEAD, segment(body), segment(body)}),
       "Unsupported Matroska segment layout"},
      {"no segment", cat({EBML_HEAD, INFO_ELEMENT}), "Unsupported Matroska segment layout"},
      {"segment CRC", cat({EBML_HEAD, segment(cat({CRC, body}))}), "Segment CRC is unsupported"},
      {"long seek ID",
       cat({EBML_HEAD,
            segment(cat({ebml(SEEK_HEAD, ebml(SEEK, ebml(SEEK_ID, Bytes(9, 1)))), padding(40)}))}),
       "Invalid integer"},
      {"broken tags", cat({EBML_HEAD, segment(cat({body, ebml(TAGS, hex("73 73 85 00"))}))}),
       "Truncated EBML element"},
  };
  for (const auto& [name, input, message] : cases) EXPECT_EQ(failure(input), message) << name;
}

TEST_F(MkvTagging, TheSegmentHoldsAtMostOneHundredThousandChildren) {
  Bytes children = cat({ebml(SEEK_HEAD, seek(INFO, 0)), padding(30)});
  for (int i = 0; i < 100000 - 2; ++i) append(children, hex("EC 80"));
  EXPECT_NO_THROW(tag(cat({EBML_HEAD, segment(children)})));
  append(children, hex("EC 80"));
  EXPECT_EQ(failure(cat({EBML_HEAD, segment(children)})), "Too many Matroska elements");
}

}  // namespace
}  // namespace qor::capture
