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

Bytes rebuild_movie(ByteView movie_payload, ByteView items) {
  Bytes result;
  bool udta_seen = false;
  for (const Box& child : children(movie_payload, 0)) {
    require(child.type != CMOV && child.type != MVEX,
            "Compressed or fragmented movie is unsupported");
    if (child.type == UDTA) {
      require(!udta_seen, "Multiple user data boxes");
      udta_seen = true;
      append(result, box(UDTA, merge_udta(payload(movie_payload, child), items)));
    } else {
      append(result, whole(movie_payload, child));
    }
  }
  if (!udta_seen) append(result, box(UDTA, merge_udta({}, items)));
  return result;
}

struct TopLevel {
  std::optional<Box> movie;
  bool media = false;
};

// Reads only the box headers; media data is skipped unread.
TopLevel scan_top_level(File& input, std::uint64_t size) {
  TopLevel top;
  std::size_t count = 0;
  for (std::uint64_t offset = 0; offset < size; ++count) {
    require(count < MAX_BOXES, "Too many MP4 boxes");
    const std::uint64_t remaining = size - offset;
    Box found = parse_header(input.read(offset, header_bytes(remaining)), remaining);
    found.offset = offset;
    require(found.type != MOOF && found.type != CMOV,
            "Fragmented or compressed MP4 is not supported");
    if (found.type == MOOV) {
      require(!top.movie, "Multiple moov boxes");
      top.movie = found;
    }
    if (found.type == MDAT) top.media = true;
    offset += found.size;
  }
  return top;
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
  require(top.movie && top.media, "Recording is not finalized");
  const Box& movie = *top.movie;
  const Bytes movie_payload = input.read(movie.offset + movie.header, movie.size - movie.header);
  Bytes items = item(ARTIST, as_bytes(player));
  append(items, item(COMMENT, as_bytes(metadata)));
  const Bytes new_movie = box(MOOV, rebuild_movie(movie_payload, items));

  // Only the type of the old movie box changes, so every chunk offset in the
  // sample tables still points at the same media bytes.
  copy(input, output, size);
  output.write(movie.offset + TYPE_OFFSET, integer(FREE, 4));
  output.write(size, new_movie);
}

}  // namespace qor::capture
