#include "capture/mp4.h"

#include <algorithm>
#include <optional>

#include "capture/buffer.h"
#include "capture/mp4_format.h"

namespace qor::capture {

namespace {

// Reads the box header at the start of `head`, which holds min(remaining, 16)
// bytes of a region with `remaining` bytes left. The offset stays 0.
Box parse_header(ByteView head, std::uint64_t remaining) {
  require(head.size() >= BOX_HEADER, "Truncated MP4 box");
  Box parsed{.size = big_endian(head.first(4)),
             .header = BOX_HEADER,
             .type = static_cast<std::uint32_t>(big_endian(head.subspan(TYPE_OFFSET, 4)))};
  if (parsed.size == LARGE_SIZE_MARK) {
    require(head.size() >= LARGE_BOX_HEADER, "Invalid integer");
    parsed.size = big_endian(head.subspan(BOX_HEADER, 8));
    parsed.header = LARGE_BOX_HEADER;
  }
  // A size of 0 ("up to the end of the file") lands here too: appending after
  // such a box would put the new movie box inside it.
  require(parsed.size >= parsed.header && parsed.size <= remaining,
          "Incomplete or unsupported MP4 box");
  return parsed;
}

std::uint64_t header_bytes(std::uint64_t remaining) {
  return std::min<std::uint64_t>(remaining, LARGE_BOX_HEADER);
}

ByteView whole(ByteView buffer, const Box& child) {
  return buffer.subspan(child.offset, child.size);
}

ByteView payload(ByteView buffer, const Box& child) {
  return buffer.subspan(child.offset + child.header, child.size - child.header);
}

bool is_replaced_item(const Box& child) { return child.type == ARTIST || child.type == COMMENT; }

// 00 00 00 21 "hdlr" | version/flags 0 | pre-defined 0 | "mdir" | reserved 0 | empty name
Bytes mdir_handler() {
  Bytes handler_payload = Bytes(HANDLER_TYPE_OFFSET, 0);
  append(handler_payload, integer(MDIR, 4));
  append(handler_payload, Bytes(12 + 1, 0));
  return box(HDLR, handler_payload);
}

void require_mdir_handler(ByteView handler) {
  require(handler.size() >= HANDLER_TYPE_OFFSET + 4 &&
              big_endian(handler.subspan(HANDLER_TYPE_OFFSET, 4)) == MDIR,
          "Unsupported MP4 metadata handler");
}

// The item list with its artist and comment items replaced by `items`.
Bytes merge_ilst(ByteView ilst_payload, ByteView items) {
  Bytes result;
  for (const Box& child : children(ilst_payload, 0)) {
    if (!is_replaced_item(child)) append(result, whole(ilst_payload, child));
  }
  append(result, items);
  return result;
}

// Where the bytes after the movie box land in the output: every absolute file
// offset at or past `from` moves by `delta`.
struct Shift {
  std::uint64_t from = 0;
  std::int64_t delta = 0;

  std::uint64_t apply(std::uint64_t offset) const {
    return offset < from ? offset : moved_by(offset, delta);
  }
};

// A "stco" or "co64" box with every chunk offset shifted; a "stco" whose
// offsets no longer fit in 32 bits becomes a "co64".
Bytes shift_chunk_offsets(std::uint32_t type, ByteView table, const Shift& shift) {
  const std::uint64_t width = type == CO64 ? 8 : 4;
  require(table.size() >= TABLE_PREFIX &&
              (table.size() - TABLE_PREFIX) / width == big_endian(table.subspan(4, 4)) &&
              (table.size() - TABLE_PREFIX) % width == 0,
          "Invalid chunk offset table");
  std::vector<std::uint64_t> offsets;
  bool wide = type == CO64;
  for (std::size_t at = TABLE_PREFIX; at < table.size(); at += width) {
    offsets.push_back(shift.apply(big_endian(table.subspan(at, width))));
    wide = wide || offsets.back() > 0xFFFFFFFF;
  }
  Bytes result = slice(table, 0, TABLE_PREFIX);
  for (const std::uint64_t offset : offsets) append(result, integer(offset, wide ? 8 : 4));
  return box(wide ? CO64 : STCO, result);
}

// The boxes of a track with the chunk offsets of its sample table shifted.
Bytes shift_track(ByteView track_payload, const Shift& shift) {
  Bytes result;
  for (const Box& child : children(track_payload, 0)) {
    const ByteView inner = payload(track_payload, child);
    if (child.type == MDIA || child.type == MINF || child.type == STBL) {
      append(result, box(child.type, shift_track(inner, shift)));
    } else if (child.type == STCO || child.type == CO64) {
      append(result, shift_chunk_offsets(child.type, inner, shift));
    } else {
      append(result, whole(track_payload, child));
    }
  }
  return result;
}

// The movie box with the new items; with a nonzero shift, every track's chunk
// offsets follow the media.
Bytes rebuild_movie(ByteView movie_payload, ByteView items, const Shift& shift) {
  Bytes result;
  bool udta_seen = false;
  for (const Box& child : children(movie_payload, 0)) {
    require(child.type != CMOV, "Compressed or fragmented movie is unsupported");
    if (child.type == UDTA) {
      require(!udta_seen, "Multiple user data boxes");
      udta_seen = true;
      append(result, box(UDTA, merge_udta(payload(movie_payload, child), items)));
    } else if (child.type == TRAK && shift.delta != 0) {
      append(result, box(TRAK, shift_track(payload(movie_payload, child), shift)));
    } else {
      append(result, whole(movie_payload, child));
    }
  }
  if (!udta_seen) append(result, box(UDTA, merge_udta({}, items)));
  return box(MOOV, result);
}

struct TopLevel {
  std::vector<Box> boxes;
  std::optional<std::size_t> movie;          // index into `boxes`
  std::optional<std::uint64_t> first_media;  // offset of the first "mdat"
};

// Reads only the box headers; media data is skipped unread.
TopLevel scan_top_level(File& input, std::uint64_t size) {
  TopLevel top;
  for (std::uint64_t offset = 0; offset < size; offset += top.boxes.back().size) {
    require(top.boxes.size() < MAX_BOXES, "Too many MP4 boxes");
    const std::uint64_t remaining = size - offset;
    Box found = parse_header(input.read(offset, header_bytes(remaining)), remaining);
    found.offset = offset;
    // A fragment before the movie box has no movie to belong to.
    require(found.type != CMOV && (found.type != MOOF || top.movie),
            "Fragmented or compressed MP4 is not supported");
    if (found.type == MOOV) {
      require(!top.movie, "Multiple moov boxes");
      top.movie = top.boxes.size();
    }
    if (found.type == MDAT && !top.first_media) top.first_media = offset;
    top.boxes.push_back(found);
  }
  return top;
}

std::uint64_t end_of(const Box& found) { return found.offset + found.size; }

// The base data offsets of the track fragments of `fragment`, shifted, as
// patches of 8 bytes each; offsets relative to the fragment need none.
void shift_fragment(File& input, const Box& fragment, const Shift& shift,
                    std::vector<Patch>& patches) {
  const std::uint64_t data_at = fragment.offset + fragment.header;
  const Bytes data = input.read(data_at, fragment.size - fragment.header);
  for (const Box& track : children(data, 0)) {
    if (track.type != TRAF) continue;
    const ByteView track_data = payload(data, track);
    for (const Box& header : children(track_data, 0)) {
      if (header.type != TFHD) continue;
      const ByteView fields = payload(track_data, header);
      require(fields.size() >= BASE_DATA_OFFSET_AT, "Invalid track fragment header");
      if ((big_endian(fields.subspan(1, 3)) & BASE_DATA_OFFSET_PRESENT) == 0) continue;
      require(fields.size() >= BASE_DATA_OFFSET_AT + 8, "Invalid track fragment header");
      const std::uint64_t at = data_at + track.offset + track.header + header.offset +
                               header.header + BASE_DATA_OFFSET_AT;
      const std::uint64_t base = big_endian(fields.subspan(BASE_DATA_OFFSET_AT, 8));
      patches.push_back(Patch{.start = at, .end = at + 8, .bytes = integer(shift.apply(base), 8)});
    }
  }
}

// A "tfra" box with every fragment offset shifted; version 0 becomes version 1
// when an offset no longer fits in 32 bits.
Bytes shift_fragment_offsets(ByteView index, const Shift& shift) {
  require(index.size() >= INDEX_PREFIX, "Invalid fragment index");
  const std::uint64_t numbers = big_endian(index.subspan(8, 4));
  const std::size_t numbers_width = 3 + (numbers >> 4 & 3) + (numbers >> 2 & 3) + (numbers & 3);
  const std::size_t old_width = index[0] == 1 ? 8 : 4;
  const std::size_t entry = 2 * old_width + numbers_width;
  require((index.size() - INDEX_PREFIX) % entry == 0 &&
              (index.size() - INDEX_PREFIX) / entry == big_endian(index.subspan(12, 4)),
          "Invalid fragment index");
  std::vector<std::uint64_t> offsets;
  bool wide = old_width == 8;
  for (std::size_t at = INDEX_PREFIX; at < index.size(); at += entry) {
    offsets.push_back(shift.apply(big_endian(index.subspan(at + old_width, old_width))));
    wide = wide || offsets.back() > 0xFFFFFFFF;
  }
  const std::size_t width = wide ? 8 : 4;
  Bytes result = integer(wide ? 1 : index[0], 1);
  append(result, index.subspan(1, INDEX_PREFIX - 1));
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::size_t at = INDEX_PREFIX + i * entry;
    append(result, integer(big_endian(index.subspan(at, old_width)), width));
    append(result, integer(offsets[i], width));
    append(result, index.subspan(at + 2 * old_width, numbers_width));
  }
  return box(TFRA, result);
}

// The "mfra" box with its fragment offsets shifted and its own size, which the
// "mfro" at its end repeats, updated.
Bytes shift_fragment_index(ByteView index_payload, const Shift& shift) {
  Bytes result;
  std::optional<std::size_t> size_at;
  for (const Box& child : children(index_payload, 0)) {
    const ByteView inner = payload(index_payload, child);
    if (child.type == TFRA) {
      append(result, shift_fragment_offsets(inner, shift));
    } else if (child.type == MFRO) {
      require(inner.size() >= INDEX_SIZE_AT + 4, "Invalid fragment index");
      size_at = result.size() + child.header + INDEX_SIZE_AT;
      append(result, whole(index_payload, child));
    } else {
      append(result, whole(index_payload, child));
    }
  }
  Bytes index = box(MFRA, result);
  if (size_at) {
    const Bytes size = integer(index.size(), 4);
    std::copy(size.begin(), size.end(),
              index.begin() + static_cast<std::ptrdiff_t>(BOX_HEADER + *size_at));
  }
  return index;
}

// The old movie box turns into a free box and the new one goes at the end, so
// that no media byte moves.
std::vector<Patch> append_movie(const Box& movie, std::uint64_t size, Bytes new_movie) {
  std::vector<Patch> patches;
  patches.push_back(Patch{.start = movie.offset + TYPE_OFFSET,
                          .end = movie.offset + TYPE_OFFSET + 4,
                          .bytes = integer(FREE, 4)});
  patches.push_back(Patch{.start = size, .end = size, .bytes = std::move(new_movie)});
  return patches;
}

// The movie box that precedes the media is rebuilt where it is, so that the
// file still plays while it downloads. Free boxes right after it take up a
// change of size; otherwise everything after it moves, and with it every
// absolute offset that points there.
std::vector<Patch> rebuild_in_place(File& input, const TopLevel& top, ByteView movie_payload,
                                    ByteView items) {
  const Box& movie = top.boxes[*top.movie];
  Bytes new_movie = rebuild_movie(movie_payload, items, Shift{});
  std::uint64_t room_end = end_of(movie);
  for (std::size_t i = *top.movie + 1; i < top.boxes.size() && top.boxes[i].type == FREE; ++i) {
    room_end = end_of(top.boxes[i]);
  }
  const std::uint64_t room = room_end - movie.offset;
  if (new_movie.size() == room || new_movie.size() + BOX_HEADER <= room) {
    if (new_movie.size() < room) {
      append(new_movie, box(FREE, Bytes(room - new_movie.size() - BOX_HEADER)));
    }
    return {Patch{.start = movie.offset, .end = room_end, .bytes = std::move(new_movie)}};
  }

  // Shifting can turn a "stco" into a "co64", which grows the movie and the
  // shift; the size only grows with the shift, so this settles.
  Shift shift{.from = end_of(movie)};
  for (;;) {
    shift.delta =
        static_cast<std::int64_t>(new_movie.size()) - static_cast<std::int64_t>(movie.size);
    Bytes shifted = rebuild_movie(movie_payload, items, shift);
    const bool settled = shifted.size() == new_movie.size();
    new_movie = std::move(shifted);
    if (settled) break;
  }
  std::vector<Patch> patches;
  patches.push_back(
      Patch{.start = movie.offset, .end = end_of(movie), .bytes = std::move(new_movie)});
  for (std::size_t i = *top.movie + 1; i < top.boxes.size(); ++i) {
    const Box& found = top.boxes[i];
    if (found.type == MOOF) shift_fragment(input, found, shift, patches);
    if (found.type == MFRA) {
      const Bytes index = input.read(found.offset + found.header, found.size - found.header);
      patches.push_back(Patch{.start = found.offset,
                              .end = end_of(found),
                              .bytes = shift_fragment_index(index, shift)});
    }
  }
  std::stable_sort(patches.begin(), patches.end(),
                   [](const Patch& a, const Patch& b) { return a.start < b.start; });
  return patches;
}

}  // namespace

std::vector<Box> children(ByteView buffer, std::uint64_t start) {
  std::vector<Box> boxes;
  for (std::uint64_t offset = start; offset < buffer.size();) {
    require(boxes.size() < MAX_BOXES, "Too many MP4 boxes");
    const std::uint64_t remaining = buffer.size() - offset;
    Box found = parse_header(buffer.subspan(offset, header_bytes(remaining)), remaining);
    found.offset = offset;
    boxes.push_back(found);
    offset += found.size;
  }
  return boxes;
}

Bytes box(std::uint32_t type, ByteView payload) {
  Bytes result = integer(payload.size() + BOX_HEADER, 4);
  append(result, integer(type, 4));
  append(result, payload);
  return result;
}

Bytes item(std::uint32_t type, ByteView text) {
  Bytes data = integer(TEXT_DATA_TYPE, 4);
  append(data, integer(0, 4));  // locale
  append(data, text);
  return box(type, box(DATA, data));
}

Bytes merge_meta(ByteView meta_payload, ByteView items) {
  Bytes result;
  if (meta_payload.empty()) {
    result = integer(0, FULL_BOX_PREFIX);
  } else {
    require(meta_payload.size() >= FULL_BOX_PREFIX, "Invalid meta box");
    result = slice(meta_payload, 0, FULL_BOX_PREFIX);
  }
  bool handler_seen = false;
  bool ilst_seen = false;
  for (const Box& child : children(meta_payload, FULL_BOX_PREFIX)) {
    if (child.type == HDLR) {
      require_mdir_handler(payload(meta_payload, child));
      handler_seen = true;
      append(result, whole(meta_payload, child));
    } else if (child.type == ILST) {
      require(!ilst_seen, "Multiple ilst boxes");
      ilst_seen = true;
      append(result, box(ILST, merge_ilst(payload(meta_payload, child), items)));
    } else {
      append(result, whole(meta_payload, child));
    }
  }
  if (!handler_seen) append(result, mdir_handler());
  if (!ilst_seen) append(result, box(ILST, items));
  return result;
}

Bytes merge_udta(ByteView udta_payload, ByteView items) {
  Bytes result;
  bool meta_seen = false;
  for (const Box& child : children(udta_payload, 0)) {
    if (child.type == META) {
      require(!meta_seen, "Multiple metadata containers");
      meta_seen = true;
      append(result, box(META, merge_meta(payload(udta_payload, child), items)));
    } else if (is_replaced_item(child)) {
      // A QuickTime text atom for the artist or comment: kept beside the new
      // items it would contradict them.
      continue;
    } else {
      append(result, whole(udta_payload, child));
    }
  }
  if (!meta_seen) append(result, box(META, merge_meta({}, items)));
  return result;
}

void tag_mp4(File& input, File& output, std::uint64_t size, std::string_view player,
             std::string_view metadata) {
  const TopLevel top = scan_top_level(input, size);
  require(top.movie && top.first_media, "Recording is not finalized");
  const Box& movie = top.boxes[*top.movie];
  const bool movie_first = movie.offset < *top.first_media;
  const bool fragmented = std::any_of(top.boxes.begin(), top.boxes.end(),
                                      [](const Box& found) { return found.type == MOOF; });
  // Fragments need their movie box before them; an appended one would follow them.
  require(movie_first || !fragmented, "Fragmented or compressed MP4 is not supported");
  const Bytes movie_payload = input.read(movie.offset + movie.header, movie.size - movie.header);
  Bytes items = item(ARTIST, as_bytes(player));
  append(items, item(COMMENT, as_bytes(metadata)));

  const std::vector<Patch> patches =
      movie_first ? rebuild_in_place(input, top, movie_payload, items)
                  : append_movie(movie, size, rebuild_movie(movie_payload, items, Shift{}));
  write_patched(input, output, size, patches);
}

}  // namespace qor::capture
