// Byte layout of the ISO base-media (MP4/QuickTime) boxes that the MP4 writer
// reads and builds.
//
// Box:        size (4, big-endian, header included) | type (4) | payload
//             size 1: a 64-bit size follows the type and the header is 16 bytes.
// Full box:   the payload of "meta" starts with version (1) | flags (3).
// Handler:    "hdlr" payload = version/flags (4) | pre-defined (4) |
//             handler type (4) | reserved (12) | name.
// Item:       item type | "data" box { type indicator (4) | locale (4) | value }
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

// One level of boxes holds at most this many.
constexpr std::size_t MAX_BOXES = 100000;

}  // namespace qor::capture
