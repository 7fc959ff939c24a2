// The MP4/MOV writer on hand-built files: layouts that real muxers rarely
// write, and every refusal with its exact message.
#include "capture/mp4.h"

#include <string>

#include "capture/buffer.h"
#include "capture/mp4_format.h"
#include "capture/test_support.h"
#include "tests/support/test_support.h"

namespace qor::capture {
namespace {

using test::cat;
using test::hex;
using test::text;

// Lets a test name a box type as a four-character literal; fourcc packs it and box() adds the
// 8-byte header, so a box with two payload bytes is 10 bytes long, as BoxAndItemLayout checks.
Bytes box_of(const char (&type)[5], ByteView payload) { return box(fourcc(type), payload); }

// Writes the 64-bit size form by hand: the size field holds 1, and the 8-byte size after the type
// covers the whole 16-byte header as well as the payload, so a 3-byte payload gives 19.
Bytes large_box(std::uint32_t type, ByteView payload) {
  return cat(
      {integer(1, 4), integer(type, 4), integer(payload.size() + LARGE_BOX_HEADER, 8), payload});
}

// Filler boxes shared by the tagging tests; the writer has to carry their bytes through unchanged,
// so the expected outputs can be assembled from the same constants.
const Bytes FTYP = box_of("ftyp", text("isom\0\0\0\0isom"));
const Bytes MDAT = box_of("mdat", text("media bytes"));
const Bytes MVHD = box_of("mvhd", Bytes(12, 3));
const Bytes TRAK = box_of("trak", box_of("tkhd", Bytes(8, 4)));
// A complete handler box, 33 bytes by its size field, that the writer is expected to put before
// the item list of a meta that lacks one; expected outputs compare against it byte for byte.
const Bytes MDIR_HANDLER =
    hex("00000021 68646c72 00000000 00000000 6d646972 000000000000000000000000 00");

// The whole "udta" box that tagging with the player "P" and the metadata "{}"
// builds where none existed: 109 + 1 + 2 bytes.
const Bytes NEW_UDTA = cat({hex("00000070 75647461 00000068 6d657461 00000000"), MDIR_HANDLER,
                            hex("0000003b 696c7374"
                                "00000019 a9415254 00000011 64617461 00000001 00000000 50"
                                "0000001a a9636d74 00000012 64617461 00000001 00000000 7b7d")});

// A meta is a full box, so four zero bytes of version and flags precede its children;
// AMetaKeepsItsVersionAndFlags builds one with other values by hand.
Bytes meta_of(ByteView children) { return box_of("meta", cat({Bytes(4, 0), children})); }

// One item-list entry holding text: with the 24 bytes of overhead that BoxAndItemLayout checks, a
// one-character value such as "P" gives a 25-byte item.
Bytes ilst_item(std::uint32_t type, std::string_view value) { return item(type, text(value)); }

// Each tag() call runs the writer between a fresh pair of numbered files in one temporary
// directory, so a test can tag several inputs, or tag an output again, without the names
// colliding.
class Mp4Tagging : public testing::Test {
 protected:
  // Tags `input` into a new file and returns the output's bytes.
  Bytes tag(const Bytes& input, std::string_view player = "P", std::string_view metadata = "{}") {
    // Incremented before use, so the files of the latest run carry the current value of runs_,
    // which failure() relies on to find the output it must check.
    const std::string name = std::to_string(++runs_);
    qor::test::write_file(dir_ / ("in" + name), as_text(input));
    {
      File in(dir_ / ("in" + name), Create::no);
      File out(dir_ / ("out" + name), Create::yes);
      // The player becomes the artist item and the metadata the comment item, as the expected item
      // lists in the tests show.
      tag_mp4(in, out, input.size(), player, metadata);
      // Pushes what the writer wrote to storage before the handles go away and the output is read
      // back.
      out.sync();
    }
    return text(qor::test::read_file(dir_ / ("out" + name)));
  }

  // The message of a failed tagging, which must have written nothing.
  std::string failure(const Bytes& input) {
    // A refusal must surface as std::runtime_error; the check then reads the output of the same
    // run, which has to be empty.
    try {
      tag(input);
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(qor::test::read_file(dir_ / ("out" + std::to_string(runs_))), "");
      return error.what();
    }
    // Returned when nothing was thrown, so a missing refusal shows up as a message mismatch
    // instead of passing.
    return "no failure";
  }

  qor::test::TempDir dir_;
  int runs_ = 0;
};

// The input with the old movie box at `movie_offset` turned into a free box.
Bytes freed(Bytes input, std::size_t movie_offset) {
  // Only the four type bytes change: the size field, and the 64-bit size of a large box, stay as
  // they were, so the old movie keeps its length and nothing after it moves.
  const Bytes free_type = integer(FREE, 4);
  std::copy(free_type.begin(), free_type.end(),
            input.begin() + static_cast<long>(movie_offset + TYPE_OFFSET));
  return input;
}

TEST(Mp4Boxes, BoxAndItemLayout) {
  EXPECT_EQ(box(FREE, text("ab")), hex("0000000a 66726565 6162"));
  EXPECT_EQ(item(ARTIST, text("P")),
            hex("00000019 a9415254 00000011 64617461 00000001 00000000 50"));
  // The 24 bytes of overhead are two 8-byte box headers plus the data box's 4-byte type indicator
  // and 4-byte locale.
  EXPECT_EQ(item(COMMENT, Bytes(100, 'x')).size(), 24u + 100u);
}

TEST(Mp4Boxes, ChildrenReadBothSizeForms) {
  // Three leading bytes show that children() reports offsets within the whole buffer, not from
  // where scanning began; starting at or past the end yields no boxes rather than an error.
  const Bytes buffer = cat({Bytes(3, 9), MVHD, large_box(UDTA, text("abc"))});
  const auto boxes = children(buffer, 3);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].offset, 3u);
  EXPECT_EQ(boxes[0].size, MVHD.size());
  EXPECT_EQ(boxes[0].header, 8u);
  EXPECT_EQ(boxes[0].type, fourcc("mvhd"));
  EXPECT_EQ(boxes[1].offset, 3 + MVHD.size());
  EXPECT_EQ(boxes[1].size, 19u);
  EXPECT_EQ(boxes[1].header, 16u);
  EXPECT_EQ(boxes[1].type, UDTA);
  EXPECT_TRUE(children(buffer, buffer.size()).empty());
  EXPECT_TRUE(children(buffer, buffer.size() + 5).empty());
}

// Each case breaks one header: three trailing bytes too short for any header, a 64-bit size cut to
// seven bytes, a zero size, sizes of 7 and 9 that fall below the header or run past the 8-byte
// buffer, and a 64-bit size of 15 below the 16-byte header.
TEST(Mp4Boxes, ChildrenRejectBrokenHeaders) {
  const struct {
    Bytes buffer;
    const char* message;
  } cases[] = {
      {hex("00000008 66726565 000000"), "Truncated MP4 box"},
      {hex("00000001 66726565 00000000 000000"), "Invalid integer"},
      {hex("00000000 66726565"), "Incomplete or unsupported MP4 box"},
      {hex("00000007 66726565"), "Incomplete or unsupported MP4 box"},
      {hex("00000009 66726565"), "Incomplete or unsupported MP4 box"},
      {hex("00000001 66726565 00000000 0000000f"), "Incomplete or unsupported MP4 box"},
  };
  for (const auto& [buffer, message] : cases) EXPECT_FAILS_WITH(children(buffer, 0), message);
}

// Exactly MAX_BOXES 8-byte free boxes are read; one more makes the whole level fail.
TEST(Mp4Boxes, OneLevelHoldsAtMostOneHundredThousandBoxes) {
  Bytes level;
  for (int i = 0; i < 100000; ++i) append(level, hex("00000008 66726565"));
  EXPECT_EQ(children(level, 0).size(), 100000u);
  append(level, hex("00000008 66726565"));
  EXPECT_FAILS_WITH(children(level, 0), "Too many MP4 boxes");
}

// Here the movie is already last, yet the expected output still turns it into a free box in place
// and appends the rebuilt movie, whose new user data follows the old children.
TEST_F(Mp4Tagging, AFileWithoutUserDataGetsAFreeBoxAndANewMovieAtTheEnd) {
  const Bytes input = cat({FTYP, MDAT, box_of("moov", cat({MVHD, TRAK}))});
  const Bytes expected =
      cat({freed(input, FTYP.size() + MDAT.size()), box_of("moov", cat({MVHD, TRAK, NEW_UDTA}))});
  EXPECT_EQ(tag(input), expected);
}

// The udta holds an artist and a comment both directly and inside the item list; all four are
// expected to go, while the vendor box, the name atom, the other items in their order and the free
// box inside meta stay.
TEST_F(Mp4Tagging, ExistingUserDataKeepsEverythingButTheOldArtistAndComment) {
  const Bytes vendor = box_of("XTRA", text("vendor"));
  const Bytes name_atom = box_of("\xA9nam", hex("0002 55c4 4869"));
  const Bytes ilst =
      box_of("ilst", cat({ilst_item(fourcc("\xA9too"), "enc"), ilst_item(ARTIST, "old"),
                          ilst_item(fourcc("\xA9nam"), "title"), ilst_item(COMMENT, "old")}));
  const Bytes free_in_meta = box_of("free", Bytes(4, 0));
  const Bytes udta = box_of("udta", cat({vendor, box(ARTIST, hex("0003 55c4 4f6c64")), name_atom,
                                         meta_of(cat({MDIR_HANDLER, ilst, free_in_meta})),
                                         box(COMMENT, hex("0001 55c4 43"))}));
  const Bytes input = cat({FTYP, MDAT, box_of("moov", cat({MVHD, udta, TRAK}))});

  // The new artist and comment come last, after the kept items, whatever the old ones' positions
  // were.
  const Bytes new_ilst = box_of(
      "ilst", cat({ilst_item(fourcc("\xA9too"), "enc"), ilst_item(fourcc("\xA9nam"), "title"),
                   ilst_item(ARTIST, "Ana"), ilst_item(COMMENT, "{\"k\":1}")}));
  const Bytes new_udta = box_of(
      "udta", cat({vendor, name_atom, meta_of(cat({MDIR_HANDLER, new_ilst, free_in_meta}))}));
  const Bytes expected =
      cat({freed(input, FTYP.size() + MDAT.size()), box_of("moov", cat({MVHD, new_udta, TRAK}))});
  EXPECT_EQ(tag(input, "Ana", "{\"k\":1}"), expected);
}

// A meta with neither handler nor item list is accepted: its existing child stays first and both
// are added after it, the handler before the list.
TEST_F(Mp4Tagging, AMetaWithoutHandlerOrItemListGetsThemAfterItsChildren) {
  const Bytes other = box_of("keys", Bytes(8, 1));
  const Bytes input =
      cat({FTYP, MDAT, box_of("moov", cat({MVHD, box_of("udta", meta_of(other))}))});
  const Bytes new_meta =
      meta_of(cat({other, MDIR_HANDLER,
                   box_of("ilst", cat({ilst_item(ARTIST, "P"), ilst_item(COMMENT, "{}")}))}));
  const Bytes expected = cat({freed(input, FTYP.size() + MDAT.size()),
                              box_of("moov", cat({MVHD, box_of("udta", new_meta)}))});
  EXPECT_EQ(tag(input), expected);
}

// Version 1 with flags 2 is copied into the rebuilt meta as it was, not reset to zeros.
TEST_F(Mp4Tagging, AMetaKeepsItsVersionAndFlags) {
  const Bytes meta = box_of("meta", hex("01000002"));
  const Bytes input = cat({FTYP, MDAT, box_of("moov", box_of("udta", meta))});
  const Bytes output = tag(input);
  const Bytes expected_meta = box_of(
      "meta", cat({hex("01000002"), MDIR_HANDLER,
                   box_of("ilst", cat({ilst_item(ARTIST, "P"), ilst_item(COMMENT, "{}")}))}));
  EXPECT_EQ(output, cat({freed(input, FTYP.size() + MDAT.size()),
                         box_of("moov", box_of("udta", expected_meta))}));
}

// The rebuilt movie is written with an 8-byte header even though the input's movie used 16.
TEST_F(Mp4Tagging, ALargeSizeMovieBoxKeepsItsHeaderFormAndTheNewOneIsCompact) {
  const Bytes input = cat({FTYP, MDAT, large_box(MOOV, MVHD)});
  const std::size_t movie_at = FTYP.size() + MDAT.size();
  const Bytes expected = cat({freed(input, movie_at), box_of("moov", cat({MVHD, NEW_UDTA}))});
  const Bytes output = tag(input);
  EXPECT_EQ(output, expected);
  // The size field at the old movie's offset still holds LARGE_SIZE_MARK, so the free box keeps
  // the 64-bit form.
  EXPECT_EQ(Bytes(output.begin() + movie_at, output.begin() + movie_at + 4), integer(1, 4));
}

// The second run frees the movie the first one appended, which starts at the old input's length,
// and appends another; the first run's free box stays, and the old artist and comment are
// replaced, so the user data holds only the second run's items.
TEST_F(Mp4Tagging, TaggingAgainRebuildsOnlyTheLastMovieBox) {
  const Bytes input = cat({FTYP, MDAT, box_of("moov", MVHD)});
  const Bytes once = tag(input, "first", "1");
  const Bytes twice = tag(once, "second", "2");
  const Bytes items = cat({ilst_item(ARTIST, "second"), ilst_item(COMMENT, "2")});
  const Bytes udta = box_of("udta", meta_of(cat({MDIR_HANDLER, box_of("ilst", items)})));
  EXPECT_EQ(twice, cat({freed(once, input.size()), box_of("moov", cat({MVHD, udta}))}));
}

// A full box: version (1) | flags (3) | payload.
Bytes full_box(const char (&type)[5], std::uint8_t version, std::uint32_t flags, ByteView payload) {
  return box_of(type, cat({integer(version, 1), integer(flags, 3), payload}));
}

// A chunk offset table, "stco" (4-byte entries) or "co64" (8-byte entries).
Bytes chunk_offsets(const char (&type)[5], std::initializer_list<std::uint64_t> offsets) {
  // The entry width follows the type; version and flags are zero, and the entry count is the
  // number of offsets given.
  const std::size_t width = fourcc(type) == CO64 ? 8 : 4;
  Bytes entries = integer(offsets.size(), 4);
  for (const std::uint64_t offset : offsets) append(entries, integer(offset, width));
  return full_box(type, 0, 0, entries);
}

// A track whose sample table holds `table` between two other boxes.
Bytes track_with(ByteView table) {
  // The table sits three levels down, between two sibling boxes, so the writer must walk trak,
  // mdia, minf and stbl and pick it out by type.
  const Bytes stbl =
      box_of("stbl", cat({box_of("stsd", Bytes(8, 0)), table, box_of("stsz", Bytes(12, 0))}));
  return box_of("trak",
                cat({box_of("tkhd", Bytes(8, 4)),
                     box_of("mdia", cat({box_of("mdhd", Bytes(8, 5)), box_of("minf", stbl)}))}));
}

Bytes with_udta(ByteView children) { return box_of("moov", cat({children, NEW_UDTA})); }

// With the movie in front of the media, the expected movie stays first and grows by NEW_UDTA's 112
// bytes, so the media slides back by that much and every chunk offset, in both the 32-bit and the
// 64-bit table, gains 112.
TEST_F(Mp4Tagging, AFaststartFileKeepsItsMovieFirstAndItsChunkOffsetsFollowTheMedia) {
  const auto input_with = [&](std::uint64_t video, std::uint64_t audio) {
    return cat({FTYP,
                box_of("moov", cat({MVHD, track_with(chunk_offsets("stco", {video, video + 4})),
                                    track_with(chunk_offsets("co64", {audio}))})),
                MDAT});
  };
  // Offsets are worked out from the sizes, which do not depend on the values.
  const Bytes sized = input_with(0, 0);
  // The mdat box begins at sized.size() - MDAT.size(), and its 8-byte header comes before the
  // first media byte.
  const std::uint64_t media = sized.size() - MDAT.size() + BOX_HEADER;
  const std::uint64_t growth = NEW_UDTA.size();
  // Chunks point into the media: the video ones at its start and 4 bytes in, the audio one 8 bytes
  // in.
  const Bytes input = input_with(media, media + 8);
  const Bytes expected = cat(
      {FTYP,
       with_udta(cat({MVHD, track_with(chunk_offsets("stco", {media + growth, media + 4 + growth})),
                      track_with(chunk_offsets("co64", {media + 8 + growth}))})),
       MDAT});
  EXPECT_EQ(tag(input), expected);
}

// Growth equals NEW_UDTA's size, since only the user data is added; while free space right after
// the movie can absorb it, the media keeps its place and the offset 4096 is unchanged.
TEST_F(Mp4Tagging, FreeBoxesAfterTheMovieTakeUpItsGrowth) {
  const Bytes moov = box_of("moov", cat({MVHD, track_with(chunk_offsets("stco", {4096}))}));
  const Bytes new_moov = with_udta(cat({MVHD, track_with(chunk_offsets("stco", {4096}))}));
  const std::uint64_t growth = new_moov.size() - moov.size();
  // total is the free box's full size, header included, so free_of(8) is an empty free box.
  const auto free_of = [](std::uint64_t total) { return box(FREE, Bytes(total - BOX_HEADER, 0)); };
  // A free box of the exact growth disappears; a larger one shrinks, also when
  // the room is spread over two.
  EXPECT_EQ(tag(cat({FTYP, moov, free_of(growth), MDAT})), cat({FTYP, new_moov, MDAT}));
  EXPECT_EQ(tag(cat({FTYP, moov, free_of(growth + 100), MDAT})),
            cat({FTYP, new_moov, free_of(100), MDAT}));
  EXPECT_EQ(tag(cat({FTYP, moov, free_of(growth), free_of(8), MDAT})),
            cat({FTYP, new_moov, free_of(8), MDAT}));
  // Room that would leave less than a free box's header: the media moves.
  const Bytes shifted = with_udta(cat({MVHD, track_with(chunk_offsets("stco", {4096 + growth}))}));
  // growth + 7 would leave 7 bytes, less than an 8-byte header, so the free box is kept whole and
  // the media moves by growth instead.
  EXPECT_EQ(tag(cat({FTYP, moov, free_of(growth + 7), MDAT})),
            cat({FTYP, shifted, free_of(growth + 7), MDAT}));
}

TEST_F(Mp4Tagging, AChunkOffsetTableThatOverflowsBecomesSixtyFourBit) {
  const std::uint64_t high = 0xFFFFFFF0;
  const Bytes input = cat(
      {FTYP, box_of("moov", cat({MVHD, track_with(chunk_offsets("stco", {4096, high}))})), MDAT});
  // The co64 is 8 bytes per entry longer, so the growth is the new items plus 8.
  const std::uint64_t growth = NEW_UDTA.size() + 8;
  // The 32-bit table is rewritten whole as co64, 4096 included, because high + growth passes
  // 0xFFFFFFFF; its two entries widen from 4 to 8 bytes each, which is the extra 8 in growth.
  const Bytes expected = cat(
      {FTYP,
       with_udta(cat({MVHD, track_with(chunk_offsets("co64", {4096 + growth, high + growth}))})),
       MDAT});
  EXPECT_EQ(tag(input), expected);
}

// Here the movie is rebuilt in place and everything after it shifts by growth; the expected output
// changes only the absolute base offset of the first fragment and the moof offsets in the index,
// leaving the sidx, the trun data offsets, the second fragment and the mfro size as they were.
TEST_F(Mp4Tagging, AFragmentedFileMovesOnlyItsAbsoluteOffsets) {
  const Bytes moov = box_of("moov", cat({MVHD, box_of("mvex", box_of("trex", Bytes(24, 0))),
                                         track_with(chunk_offsets("stco", {}))}));
  const Bytes new_moov = with_udta(cat(
      {MVHD, box_of("mvex", box_of("trex", Bytes(24, 0))), track_with(chunk_offsets("stco", {}))}));
  const std::uint64_t growth = new_moov.size() - moov.size();
  const Bytes trun = full_box("trun", 0, 0x000001, hex("00000001 00000010"));
  // One fragment with an absolute base offset, one whose offsets count from
  // the fragment itself.
  const auto fragment_at = [&](std::uint64_t base) {
    return box_of("moof", cat({full_box("mfhd", 0, 0, integer(1, 4)),
                               box_of("traf", cat({full_box("tfhd", 0, 0x000001,
                                                            cat({integer(1, 4), integer(base, 8)})),
                                                   trun}))}));
  };
  // Its header carries only the track ID, so nothing in this fragment needs rewriting.
  const Bytes relative =
      box_of("moof", box_of("traf", cat({full_box("tfhd", 0, 0x020000, integer(1, 4)), trun})));
  // Entry list: track ID 1, field widths 0 so each of the three numbers is one byte, a count of 2,
  // then time 0 at the first moof and time 90 at the second.
  const auto index_of = [&](std::uint64_t first, std::uint64_t second, std::uint64_t mfra_size) {
    // Version 0: 32-bit time and offset; one byte each for the three numbers.
    const Bytes entries =
        cat({integer(1, 4), integer(0, 4), integer(2, 4), integer(0, 4), integer(first, 4),
             hex("010101"), integer(90, 4), integer(second, 4), hex("010101")});
    return box_of("mfra", cat({full_box("tfra", 0, 0, entries),
                               full_box("mfro", 0, 0, integer(mfra_size, 4))}));
  };
  const Bytes sidx = full_box("sidx", 0, 0, Bytes(24, 7));
  // Absolute offset of the first moof; the fragment's base of first + 100 is another absolute
  // position that must move with it.
  const std::uint64_t first = FTYP.size() + moov.size() + sidx.size();
  const std::uint64_t second = first + fragment_at(0).size() + MDAT.size();
  // Version 0 fixes every field's width, so the index's size does not depend on the offsets and
  // can be measured with zeros.
  const std::uint64_t index_size = index_of(0, 0, 0).size();
  const Bytes input = cat({FTYP, moov, sidx, fragment_at(first + 100), MDAT, relative, MDAT,
                           index_of(first, second, index_size)});
  const Bytes expected =
      cat({FTYP, new_moov, sidx, fragment_at(first + 100 + growth), MDAT, relative, MDAT,
           index_of(first + growth, second + growth, index_size)});
  EXPECT_EQ(tag(input), expected);
}

// The offset starts below 2^32 but passes it once growth is added, so the expected index switches
// to version 1, widening both the time and the offset to 8 bytes, and its mfro records the larger
// mfra size.
TEST_F(Mp4Tagging, AFragmentIndexOffsetPastFourGigabytesBecomesSixtyFourBit) {
  const Bytes moov = box_of("moov", MVHD);
  const std::uint64_t growth = NEW_UDTA.size();
  // Half the growth below the 32-bit limit: high itself fits in 4 bytes, high + growth does not.
  const std::uint64_t high = 0xFFFFFFFF - growth / 2;
  const auto index_of = [&](int version, std::uint64_t offset, std::uint64_t mfra_size) {
    const std::size_t width = version == 1 ? 8 : 4;
    const Bytes tfra = full_box("tfra", static_cast<std::uint8_t>(version), 0,
                                cat({integer(1, 4), integer(0, 4), integer(1, 4), integer(5, width),
                                     integer(offset, width), hex("010101")}));
    return box_of("mfra", cat({tfra, full_box("mfro", 0, 0, integer(mfra_size, 4))}));
  };
  const Bytes input = cat({FTYP, moov, MDAT, index_of(0, high, index_of(0, 0, 0).size())});
  const Bytes expected =
      cat({FTYP, with_udta(MVHD), MDAT, index_of(1, high + growth, index_of(1, 0, 0).size())});
  EXPECT_EQ(tag(input), expected);
}

// The first run puts the user data at the end of the front movie and moves the media by its size;
// the second swaps "first" for "second", one byte longer, so the offset ends at 4096 plus the size
// of the final user data.
TEST_F(Mp4Tagging, TaggingAFaststartOutputAgainKeepsItFaststart) {
  const Bytes input =
      cat({FTYP, box_of("moov", cat({MVHD, track_with(chunk_offsets("stco", {4096}))})), MDAT});
  const Bytes once = tag(input, "first", "1");
  const Bytes twice = tag(once, "second", "2");
  const Bytes items = cat({ilst_item(ARTIST, "second"), ilst_item(COMMENT, "2")});
  const Bytes udta = box_of("udta", meta_of(cat({MDIR_HANDLER, box_of("ilst", items)})));
  const std::uint64_t growth = udta.size();
  EXPECT_EQ(
      twice,
      cat({FTYP,
           box_of("moov", cat({MVHD, track_with(chunk_offsets("stco", {4096 + growth})), udta})),
           MDAT}));
}

// The cases cover a missing movie or media, broken top-level headers, fragments or compression the
// writer does not handle, duplicated containers, a handler other than the one it writes or too
// short to name one, and tables whose counts or sizes do not fit their payloads.
TEST_F(Mp4Tagging, RefusesWhatItCannotTagSafely) {
  const Bytes moov = box_of("moov", MVHD);
  const Bytes udta = box_of("udta", Bytes{});
  const auto with_moov = [&](ByteView payload) {
    return cat({FTYP, MDAT, box_of("moov", payload)});
  };
  const auto with_meta = [&](ByteView payload) {
    return with_moov(box_of("udta", box_of("meta", payload)));
  };
  const struct {
    const char* name;
    Bytes input;
    const char* message;
  } cases[] = {
      {"empty", {}, "Recording is not finalized"},
      {"no movie", cat({FTYP, MDAT}), "Recording is not finalized"},
      {"no media", cat({FTYP, moov}), "Recording is not finalized"},
      {"size 0 box", cat({FTYP, moov, hex("00000000 6d646174 0102")}),
       "Incomplete or unsupported MP4 box"},
      {"box past the end", cat({FTYP, moov, hex("00000010 6d646174 0102")}),
       "Incomplete or unsupported MP4 box"},
      {"trailing bytes", cat({FTYP, moov, MDAT, hex("000000")}), "Truncated MP4 box"},
      {"cut large size", cat({FTYP, moov, MDAT, hex("00000001 6d646174 00")}), "Invalid integer"},
      {"fragment before the movie", cat({FTYP, box_of("moof", Bytes{}), moov, MDAT}),
       "Fragmented or compressed MP4 is not supported"},
      {"fragments after an appended movie", cat({FTYP, MDAT, moov, box_of("moof", Bytes{})}),
       "Fragmented or compressed MP4 is not supported"},
      {"compressed", cat({FTYP, box_of("cmov", Bytes{}), MDAT}),
       "Fragmented or compressed MP4 is not supported"},
      {"second movie", cat({FTYP, moov, MDAT, moov}), "Multiple moov boxes"},
      {"compressed movie", with_moov(box_of("cmov", Bytes{})),
       "Compressed or fragmented movie is unsupported"},
      {"second udta", with_moov(cat({udta, udta})), "Multiple user data boxes"},
      {"second meta", with_moov(box_of("udta", cat({meta_of({}), meta_of({})}))),
       "Multiple metadata containers"},
      {"short meta", with_meta(hex("0000")), "Invalid meta box"},
      {"second ilst", with_meta(cat({Bytes(4, 0), box_of("ilst", {}), box_of("ilst", {})})),
       "Multiple ilst boxes"},
      {"other handler",
       with_meta(cat({Bytes(4, 0), box_of("hdlr", hex("00000000 00000000 6d647461"))})),
       "Unsupported MP4 metadata handler"},
      {"short handler",
       with_meta(cat({Bytes(4, 0), box_of("hdlr", hex("00000000 00000000 6d6469"))})),
       "Unsupported MP4 metadata handler"},
      {"broken child", with_moov(hex("00000009 66726565")), "Incomplete or unsupported MP4 box"},
      {"short chunk offsets",
       cat({FTYP, box_of("moov", track_with(box_of("stco", hex("0000")))), MDAT}),
       "Invalid chunk offset table"},
      {"chunk offset count",
       cat({FTYP, box_of("moov", track_with(box_of("stco", hex("00000000 00000002 00000001")))),
            MDAT}),
       "Invalid chunk offset table"},
      {"ragged co64",
       cat({FTYP, box_of("moov", track_with(box_of("co64", hex("00000000 00000001 00000001")))),
            MDAT}),
       "Invalid chunk offset table"},
      {"short fragment header",
       cat({FTYP, moov, box_of("moof", box_of("traf", box_of("tfhd", hex("00000001")))), MDAT}),
       "Invalid track fragment header"},
      {"fragment header without base",
       cat({FTYP, moov,
            box_of("moof", box_of("traf", box_of("tfhd", hex("00000001 00000001 0000")))), MDAT}),
       "Invalid track fragment header"},
      {"short fragment index",
       cat({FTYP, moov, MDAT, box_of("mfra", box_of("tfra", hex("00000000")))}),
       "Invalid fragment index"},
      {"fragment index count",
       cat({FTYP, moov, MDAT,
            box_of("mfra", box_of("tfra", hex("00000000 00000001 00000000 00000001")))}),
       "Invalid fragment index"},
      {"short index size", cat({FTYP, moov, MDAT, box_of("mfra", box_of("mfro", hex("00000000")))}),
       "Invalid fragment index"},
  };
  // Each mismatch names its case, and failure() also checks that no output was written.
  for (const auto& [name, input, message] : cases) EXPECT_EQ(failure(input), message) << name;
}

// The movie, the media and 99998 free boxes make exactly 100000 top-level boxes, which are
// accepted; one more is refused.
TEST_F(Mp4Tagging, TheTopLevelHoldsAtMostOneHundredThousandBoxes) {
  const Bytes skip = hex("00000008 66726565");
  Bytes input = cat({box_of("moov", MVHD), MDAT});
  for (int i = 0; i < 100000 - 2; ++i) append(input, skip);
  EXPECT_NO_THROW(tag(input));
  append(input, skip);
  EXPECT_EQ(failure(input), "Too many MP4 boxes");
}

}  // namespace
}  // namespace qor::capture
