// The Matroska/WebM tag writer: the player and the metadata text become the
// ARTIST and COMMENT tags of one new Tag for the whole Segment, appended at its
// end in a new Tags element that gathers the old ones (which become Voids).
// Where the first SeekHead and the Voids after it have room for the Seek to the
// new Tags, and the Segment's size field is wide enough, both are patched in
// place and no other byte moves. Otherwise the output starts the Segment anew:
// a wide size field and a new SeekHead with room after it, in front of the old
// elements, and every position into them (Seeks, Cues) moves along. Sizes left
// unknown by a live recording (Segment, Clusters) become real ones. Every
// failure throws a std::runtime_error with one English message. One thread at
// a time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "capture/file.h"
#include "platform/bytes.h"

namespace qor::capture {

// One element inside a buffer (or the file, when read from it).
struct Element {
  std::uint64_t offset = 0;       // of its first byte
  std::uint64_t data_offset = 0;  // after the ID and the size field
  std::uint64_t end = 0;          // data_offset + data size
  std::uint64_t id = 0;           // with its length-marker bits
  std::uint32_t id_width = 0;     // 1 to 4 bytes
  std::uint32_t size_width = 0;   // 1 to 8 bytes
  bool unknown_size = false;      // the size field says "unknown"; see below
};

// The element header at `position`; the element may span `limit` bytes from
// `position`. An unknown size throws "Unfinished/unknown-size Matroska
// element" (the writer itself accepts it for the Segment and for Clusters).
Element element(ByteView buffer, std::uint64_t position, std::uint64_t limit);

// The consecutive elements from the start to the end of `buffer`. At most
// MAX_ELEMENTS.
std::vector<Element> elements(ByteView buffer);

// The EBML variable-size integer of `value` in `width` bytes; width 0 picks
// the shortest. "EBML size overflow" when the value does not fit.
Bytes vint(std::uint64_t value, std::size_t width);

// A whole element: ID (2 to 4 bytes) | shortest size | payload.
Bytes ebml(std::uint64_t id, ByteView payload);

// A Void element of exactly `total` bytes (2 to 64 MiB), zero-filled;
// "Insufficient metadata padding" otherwise.
Bytes padding(std::uint64_t total);

// Leaves in `output` the tagged copy of the first `size` bytes of `input`.
// Only element headers and the data of the SeekHeads, the Tags and (when
// positions move) the Cues are read into memory; clusters are copied by
// write_patched(). Nothing is written before every check has passed; neither
// file is flushed.
void tag_mkv(File& input, File& output, std::uint64_t size, std::string_view player,
             std::string_view metadata);

}  // namespace qor::capture
