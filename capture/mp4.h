// The MP4/MOV metadata writer: the player and the metadata text become the
// artist and comment items of the movie's item list. A movie box after the
// media turns into a free box in place and the rebuilt one is appended, so no
// media byte moves. A movie box before the media (a "faststart" file, and every
// fragmented one) is rebuilt in its place: free boxes after it absorb its
// growth, or else the rest of the file moves and every absolute offset into it
// (chunk offsets, fragment base offsets, the fragment index) moves with it.
// Every failure throws a std::runtime_error with one English message. One
// thread at a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "capture/file.h"
#include "platform/bytes.h"

namespace qor::capture {

// One box inside a buffer (or at the file's top level).
struct Box {
  std::uint64_t offset = 0;  // of its first byte
  std::uint64_t size = 0;    // header included
  std::uint32_t header = 0;  // 8, or 16 for the 64-bit size form
  std::uint32_t type = 0;    // the four type bytes read big-endian
};

// The consecutive boxes from `start` to the end of `buffer` (none when `start`
// is at or past the end). At most MAX_BOXES.
std::vector<Box> children(ByteView buffer, std::uint64_t start);

// size (32-bit) | type | payload; "Integer overflow" when the size needs more
// than 32 bits.
Bytes box(std::uint32_t type, ByteView payload);

// An item holding `text` unchanged as UTF-8 data: 24 + text length bytes.
Bytes item(std::uint32_t type, ByteView text);

// The new payload of a "meta" box: the artist and comment items of its item
// list replaced by `items`, a "mdir" handler and an item list added where
// missing.
Bytes merge_meta(ByteView meta_payload, ByteView items);

// The new payload of a "udta" box: its "meta" merged (or added), its
// QuickTime artist and comment text atoms dropped, every other child kept.
Bytes merge_udta(ByteView udta_payload, ByteView items);

// Leaves in `output` the tagged copy of the first `size` bytes of `input`.
// Only box headers, the movie box, movie fragments and the fragment index are
// read into memory; the rest is copied by write_patched(). Nothing is written
// before every check has passed; neither file is flushed.
void tag_mp4(File& input, File& output, std::uint64_t size, std::string_view player,
             std::string_view metadata);

}  // namespace qor::capture
