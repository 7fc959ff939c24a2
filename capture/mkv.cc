#include "capture/mkv.h"

#include <algorithm>
#include <bit>

#include "capture/buffer.h"
#include "capture/mkv_format.h"

namespace qor::capture {

namespace {

// The value with all bits of a `width`-byte vint set: "unknown size".
std::uint64_t all_ones(std::size_t width) { return (std::uint64_t{1} << (7 * width)) - 1; }

ByteView data_of(ByteView buffer, const Element& found) {
  return buffer.subspan(found.data_offset, found.end - found.data_offset);
}

ByteView whole(ByteView buffer, const Element& found) {
  return buffer.subspan(found.offset, found.end - found.offset);
}

Bytes read_data(File& input, const Element& found) {
  return input.read(found.data_offset, found.end - found.data_offset);
}

// The element header at file offset `offset` (at most `limit`); file offsets.
Element header_at(File& input, std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t span = limit - offset;
  const Bytes head = input.read(offset, std::min<std::uint64_t>(span, MAX_ELEMENT_HEADER));
  Element found = element(head, 0, span);
  found.offset += offset;
  found.data_offset += offset;
  found.end += offset;
  return found;
}

Bytes simple_tag(std::string_view name, std::string_view value) {
  Bytes content = ebml(TAG_NAME, as_bytes(name));
  append(content, ebml(TAG_STRING, as_bytes(value)));
  return ebml(SIMPLE_TAG, content);
}

// An empty Targets makes the tag apply to the whole Segment.
Bytes new_tag(std::string_view player, std::string_view metadata) {
  Bytes content = ebml(TARGETS, {});
  append(content, simple_tag("ARTIST", player));
  append(content, simple_tag("COMMENT", metadata));
  return ebml(TAG, content);
}

// One Segment of known size follows the EBML header and reaches `size`.
Element find_segment(File& input, std::uint64_t size) {
  const Element header = header_at(input, 0, size);
  require(header.id == EBML_HEADER, "Not an EBML file");
  const Element segment = header_at(input, header.end, size);
  require(segment.id == SEGMENT && segment.end == size, "Unsupported Matroska segment layout");
  return segment;
}

// Reads only the children's headers; clusters are never loaded.
std::vector<Element> segment_children(File& input, const Element& segment, std::uint64_t size) {
  std::vector<Element> found;
  for (std::uint64_t offset = segment.data_offset; offset < size; offset = found.back().end) {
    require(found.size() < MAX_ELEMENTS, "Too many Matroska elements");
    found.push_back(header_at(input, offset, size));
    // A Segment CRC would no longer match once the Segment is patched.
    require(found.back().id != CRC32, "Segment CRC is unsupported");
  }
  return found;
}

// The children of `data`, CRC-32 elements dropped, appended to `content`.
void append_without_crc(Bytes& content, ByteView data) {
  for (const Element& child : elements(data)) {
    if (child.id != CRC32) append(content, whole(data, child));
  }
}

// Whether the last SeekID of a Seek's data names the Tags element.
bool seeks_tags(ByteView seek_data) {
  bool tags = false;
  for (const Element& child : elements(seek_data)) {
    if (child.id == SEEK_ID) tags = big_endian(data_of(seek_data, child)) == TAGS;
  }
  return tags;
}

// The SeekHead with its entry for Tags pointing at `tags_position` and its
// CRC-32 dropped; every other child is kept unchanged.
Bytes rebuild_seek_head(ByteView seek_head_data, std::uint64_t tags_position) {
  Bytes content;
  for (const Element& child : elements(seek_head_data)) {
    if (child.id == CRC32) continue;
    if (child.id == SEEK && seeks_tags(data_of(seek_head_data, child))) continue;
    append(content, whole(seek_head_data, child));
  }
  Bytes entry = ebml(SEEK_ID, integer(TAGS, 4));
  append(entry, ebml(SEEK_POSITION, integer(tags_position, SEEK_POSITION_WIDTH)));
  append(content, ebml(SEEK, entry));
  return ebml(SEEK_HEAD, content);
}

// The one SeekHead among the Segment's children.
std::size_t find_seek_head(const std::vector<Element>& children) {
  const auto is_seek_head = [](const Element& found) { return found.id == SEEK_HEAD; };
  const auto count = std::count_if(children.begin(), children.end(), is_seek_head);
  require(count > 0, "No Matroska SeekHead");
  require(count == 1, "Multiple Matroska SeekHeads are unsupported");
  return static_cast<std::size_t>(std::find_if(children.begin(), children.end(), is_seek_head) -
                                  children.begin());
}

// The end of the SeekHead and of the run of Void elements right after it.
std::uint64_t room_end(const std::vector<Element>& children, std::size_t seek_head) {
  std::uint64_t end = children[seek_head].end;
  for (std::size_t i = seek_head + 1; i < children.size() && children[i].id == VOID; ++i) {
    end = children[i].end;
  }
  return end;
}

// The new SeekHead padded with a Void to fill exactly `room` bytes.
Bytes fit_into(Bytes seek_head, std::uint64_t room) {
  // A Void is at least two bytes long.
  require(seek_head.size() <= room && seek_head.size() + 1 != room,
          "Insufficient SeekHead padding");
  if (seek_head.size() < room) append(seek_head, padding(room - seek_head.size()));
  return seek_head;
}

}  // namespace

Element element(ByteView buffer, std::uint64_t position, std::uint64_t limit) {
  require(position < buffer.size() && buffer[position] != 0, "Invalid EBML ID");
  const ByteView rest = buffer.subspan(position);
  const std::size_t id_width = 1 + static_cast<std::size_t>(std::countl_zero(rest[0]));
  require(id_width <= MAX_ID_WIDTH, "Invalid EBML ID width");
  require(id_width <= rest.size(), "Invalid integer");
  require(id_width < rest.size() && rest[id_width] != 0, "Invalid EBML size");
  const std::size_t size_width = 1 + static_cast<std::size_t>(std::countl_zero(rest[id_width]));
  require(size_width <= rest.size() - id_width, "Invalid integer");
  const std::uint64_t size = big_endian(rest.subspan(id_width, size_width)) & all_ones(size_width);
  require(size != all_ones(size_width), "Unfinished/unknown-size Matroska element");
  const std::uint64_t header = id_width + size_width;
  require(header <= limit && size <= limit - header, "Truncated EBML element");
  return Element{.offset = position,
                 .data_offset = position + header,
                 .end = position + header + size,
                 .id = big_endian(rest.first(id_width)),
                 .id_width = static_cast<std::uint32_t>(id_width),
                 .size_width = static_cast<std::uint32_t>(size_width)};
}

std::vector<Element> elements(ByteView buffer) {
  std::vector<Element> found;
  for (std::uint64_t offset = 0; offset < buffer.size(); offset = found.back().end) {
    require(found.size() < MAX_ELEMENTS, "Too many EBML elements");
    found.push_back(element(buffer, offset, buffer.size() - offset));
  }
  return found;
}

Bytes vint(std::uint64_t value, std::size_t width) {
  if (width == 0) {
    width = 1;
    while (width < MAX_VINT_WIDTH && value >= all_ones(width)) ++width;
  }
  require(width <= MAX_VINT_WIDTH && value < all_ones(width), "EBML size overflow");
  return integer(value | (std::uint64_t{1} << (7 * width)), width);
}

Bytes ebml(std::uint64_t id, ByteView payload) {
  const std::size_t id_width = id < 0x10000 ? 2 : id < 0x1000000 ? 3 : 4;
  Bytes result = integer(id, id_width);
  append(result, vint(payload.size(), 0));
  append(result, payload);
  return result;
}

Bytes padding(std::uint64_t total) {
  // Unsigned wrap-around rejects a total below 2 as well.
  require(total - 2 <= 0x3FFFFFE, "Insufficient metadata padding");
  const std::size_t width = total - 2 <= 0x7E       ? 1
                            : total - 3 <= 0x3FFE   ? 2
                            : total - 4 <= 0x1FFFFE ? 3
                                                    : 4;
  Bytes result{static_cast<std::uint8_t>(VOID)};
  append(result, vint(total - 1 - width, width));
  result.resize(total, 0);
  return result;
}

void tag_mkv(File& input, File& output, std::uint64_t size, std::string_view player,
             std::string_view metadata) {
  const Element segment = find_segment(input, size);
  const std::vector<Element> children = segment_children(input, segment, size);

  std::vector<Element> old_tags;
  Bytes tag_content;
  for (const Element& child : children) {
    if (child.id != TAGS) continue;
    old_tags.push_back(child);
    append_without_crc(tag_content, read_data(input, child));
  }
  append(tag_content, new_tag(player, metadata));
  const Bytes new_tags = ebml(TAGS, tag_content);

  // Seek positions and the Segment size count from the Segment's data.
  const std::uint64_t tags_position = size - segment.data_offset;
  const Bytes segment_size = vint(tags_position + new_tags.size(), segment.size_width);

  const std::size_t seek_head_index = find_seek_head(children);
  const Element& seek_head = children[seek_head_index];
  const std::uint64_t room = room_end(children, seek_head_index) - seek_head.offset;
  const Bytes new_seek_head =
      fit_into(rebuild_seek_head(read_data(input, seek_head), tags_position), room);
  std::vector<Bytes> voids;
  for (const Element& tags : old_tags) voids.push_back(padding(tags.end - tags.offset));

  copy(input, output, size);
  output.write(segment.offset + segment.id_width, segment_size);
  output.write(seek_head.offset, new_seek_head);
  for (std::size_t i = 0; i < old_tags.size(); ++i) output.write(old_tags[i].offset, voids[i]);
  output.write(size, new_tags);
}

}  // namespace qor::capture
