// Byte layout of the ISO base-media (MP4/QuickTime) boxes that the MP4 writer
// reads and builds.
//
// Box:        size (4, big-endian, header included) | type (4) | payload
//             size 1: a 64-bit size follows the type and the header is 16 bytes.
// Full box:   the payload of "meta" starts with version (1) | flags (3).
// Handler:    "hdlr" payload = version/flags (4) | pre-defined (4) |
//             handler type (4) | reserved (12) | name.
// Item:       item type | "data" box { type indicator (4) | locale (4) | value }
// Chunk offsets (absolute file offsets, in every track's sample table):
//             "stco"/"co64" payload = version/flags (4) | entry count (4) |
//             entries of 4 ("stco") or 8 ("co64") bytes.
// Fragment:   "moof" { "traf" { "tfhd" payload = version/flags (4) |
//             track ID (4) | base data offset (8, absolute, only with flag
//             0x000001) | ... } }; "trun" offsets count from that base or from
//             the "moof", and "sidx" references from the "sidx" itself.
// Index:      "mfra" { "tfra"... "mfro" }; "tfra" payload = version (1) |
//             flags (3) | track ID (4) | field widths (4: bits 5-4 traf number,
//             3-2 trun number, 1-0 sample number, each width - 1) | entry
//             count (4) | entries { time, moof offset (absolute): 8 bytes each
//             in version 1, 4 in version 0 | the three numbers }; "mfro"
//             payload = version/flags (4) | size of the whole "mfra" (4).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::capture {

// The four type bytes read big-endian.
constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

constexpr std::uint32_t MOOV = fourcc("moov");
constexpr std::uint32_t MDAT = fourcc("mdat");
constexpr std::uint32_t MOOF = fourcc("moof");
constexpr std::uint32_t CMOV = fourcc("cmov");
constexpr std::uint32_t MVEX = fourcc("mvex");
constexpr std::uint32_t UDTA = fourcc("udta");
constexpr std::uint32_t META = fourcc("meta");
constexpr std::uint32_t HDLR = fourcc("hdlr");
constexpr std::uint32_t MDIR = fourcc("mdir");
constexpr std::uint32_t ILST = fourcc("ilst");
constexpr std::uint32_t DATA = fourcc("data");
constexpr std::uint32_t FREE = fourcc("free");
constexpr std::uint32_t TRAK = fourcc("trak");
constexpr std::uint32_t MDIA = fourcc("mdia");
constexpr std::uint32_t MINF = fourcc("minf");
constexpr std::uint32_t STBL = fourcc("stbl");
constexpr std::uint32_t STCO = fourcc("stco");
constexpr std::uint32_t CO64 = fourcc("co64");
constexpr std::uint32_t TRAF = fourcc("traf");
constexpr std::uint32_t TFHD = fourcc("tfhd");
constexpr std::uint32_t MFRA = fourcc("mfra");
constexpr std::uint32_t TFRA = fourcc("tfra");
constexpr std::uint32_t MFRO = fourcc("mfro");
// The item types start with the single byte 0xA9, not a UTF-8 sequence.
constexpr std::uint32_t ARTIST = 0xA9415254;
constexpr std::uint32_t COMMENT = 0xA9636D74;

constexpr std::size_t BOX_HEADER = 8;
constexpr std::size_t LARGE_BOX_HEADER = 16;
constexpr std::uint64_t LARGE_SIZE_MARK = 1;  // size field value of the 64-bit form
constexpr std::size_t TYPE_OFFSET = 4;
constexpr std::size_t FULL_BOX_PREFIX = 4;
constexpr std::size_t HANDLER_TYPE_OFFSET = 8;  // inside the "hdlr" payload
constexpr std::uint32_t TEXT_DATA_TYPE = 1;     // UTF-8 text in a "data" box
constexpr std::size_t TABLE_PREFIX = 8;         // version/flags and entry count
constexpr std::size_t BASE_DATA_OFFSET_AT = 8;  // inside the "tfhd" payload
constexpr std::size_t INDEX_PREFIX = 16;        // "tfra" payload before the entries
constexpr std::size_t INDEX_SIZE_AT = 4;        // the size inside the "mfro" payload
// The "tfhd" flag that says a base data offset is present.
constexpr std::uint32_t BASE_DATA_OFFSET_PRESENT = 0x000001;

// One level of boxes holds at most this many.
constexpr std::size_t MAX_BOXES = 100000;

}  // namespace qor::capture
