#include "capture/mkv.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <span>
#include <utility>

#include "capture/buffer.h"
#include "capture/mkv_format.h"

namespace qor::capture {

namespace {

// The Void after a new SeekHead at the front: room for a few more entries
// that another editor may want to add in place.
constexpr std::uint64_t FRONT_ROOM = 64;
// Positions settle in two or three rounds; more means a fault.
constexpr int MAX_ROUNDS = 64;

enum class UnknownSize { refused, allowed };

// The value with all bits of a `width`-byte vint set: "unknown size".
std::uint64_t all_ones(std::size_t width) { return (std::uint64_t{1} << (7 * width)) - 1; }

// The element header at `position`; an unknown size reaches `limit`.
Element parse(ByteView buffer, std::uint64_t position, std::uint64_t limit, UnknownSize unknown) {
  require(position < buffer.size() && buffer[position] != 0, "Invalid EBML ID");
  const ByteView rest = buffer.subspan(position);
  const std::size_t id_width = 1 + static_cast<std::size_t>(std::countl_zero(rest[0]));
  require(id_width <= MAX_ID_WIDTH, "Invalid EBML ID width");
  require(id_width <= rest.size(), "Invalid integer");
  require(id_width < rest.size() && rest[id_width] != 0, "Invalid EBML size");
  const std::size_t size_width = 1 + static_cast<std::size_t>(std::countl_zero(rest[id_width]));
  require(size_width <= rest.size() - id_width, "Invalid integer");
  std::uint64_t size = big_endian(rest.subspan(id_width, size_width)) & all_ones(size_width);
  const bool unknown_size = size == all_ones(size_width);
  require(!unknown_size || unknown == UnknownSize::allowed,
          "Unfinished/unknown-size Matroska element");
  const std::uint64_t header = id_width + size_width;
  require(header <= limit, "Truncated EBML element");
  if (unknown_size) size = limit - header;
  require(size <= limit - header, "Truncated EBML element");
  return Element{.offset = position,
                 .data_offset = position + header,
                 .end = position + header + size,
                 .id = big_endian(rest.first(id_width)),
                 .id_width = static_cast<std::uint32_t>(id_width),
                 .size_width = static_cast<std::uint32_t>(size_width),
                 .unknown_size = unknown_size};
}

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
Element header_at(File& input, std::uint64_t offset, std::uint64_t limit,
                  UnknownSize unknown = UnknownSize::refused) {
  const std::uint64_t span = limit - offset;
  const Bytes head = input.read(offset, std::min<std::uint64_t>(span, MAX_ELEMENT_HEADER));
  Element found = parse(head, 0, span, unknown);
  found.offset += offset;
  found.data_offset += offset;
  found.end += offset;
  return found;
}

bool is_level_one(std::uint64_t id) {
  return id == SEEK_HEAD || id == INFO || id == TRACKS || id == CLUSTER || id == CUES ||
         id == TAGS || id == CHAPTERS || id == ATTACHMENTS || id == EBML_HEADER || id == SEGMENT;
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

// What the scan found: the EBML header, the Segment and its children, each
// Cluster of unknown size with its real end.
struct Recording {
  Element header;
  Element segment;
  std::vector<Element> children;
};

// A Cluster of unknown size ends before the first level-1 element that
// follows it, or with the Segment. Only its children's headers are read.
std::uint64_t cluster_end(File& input, const Element& cluster, std::uint64_t limit) {
  std::uint64_t offset = cluster.data_offset;
  for (std::size_t count = 0; offset < limit; ++count) {
    const Element child = header_at(input, offset, limit, UnknownSize::allowed);
    if (is_level_one(child.id)) break;
    require(count < MAX_ELEMENTS, "Too many Matroska elements");
    require(!child.unknown_size, "Unfinished/unknown-size Matroska element");
    offset = child.end;
  }
  return offset;
}

// One Segment follows the EBML header and reaches `size`. Reads only the
// children's headers; clusters are never loaded.
Recording scan(File& input, std::uint64_t size) {
  Recording found;
  found.header = header_at(input, 0, size);
  require(found.header.id == EBML_HEADER, "Not an EBML file");
  found.segment = header_at(input, found.header.end, size, UnknownSize::allowed);
  require(found.segment.id == SEGMENT && found.segment.end == size,
          "Unsupported Matroska segment layout");
  for (std::uint64_t offset = found.segment.data_offset; offset < size;
       offset = found.children.back().end) {
    require(found.children.size() < MAX_ELEMENTS, "Too many Matroska elements");
    Element child = header_at(input, offset, size, UnknownSize::allowed);
    // A Segment CRC would no longer match once the Segment is patched.
    require(child.id != CRC32, "Segment CRC is unsupported");
    // A live recording's Segment runs to the end of the file, so a second
    // Segment there would be read as its child.
    require(!found.segment.unknown_size || (child.id != EBML_HEADER && child.id != SEGMENT),
            "Unsupported Matroska segment layout");
    if (child.unknown_size) {
      require(child.id == CLUSTER, "Unfinished/unknown-size Matroska element");
      child.end = cluster_end(input, child, size);
    }
    found.children.push_back(child);
  }
  return found;
}

// The children of `data`, CRC-32 elements dropped, appended to `content`.
void append_without_crc(Bytes& content, ByteView data) {
  for (const Element& child : elements(data)) {
    if (child.id != CRC32) append(content, whole(data, child));
  }
}

// Where the old level-1 elements land: a position counted from the Segment's
// data moves by the growth of every patch inside the Segment's data that ends
// at or before it.
class Moves {
 public:
  Moves() = default;
  Moves(const std::vector<Patch>& patches, std::uint64_t data_offset) {
    std::int64_t total = 0;
    for (const Patch& patch : patches) {
      const auto growth = static_cast<std::int64_t>(patch.bytes.size()) -
                          static_cast<std::int64_t>(patch.end - patch.start);
      if (patch.start < data_offset || growth == 0) continue;
      total += growth;
      steps_.emplace_back(patch.end - data_offset, total);
    }
  }

  std::uint64_t apply(std::uint64_t position) const {
    const auto after =
        std::upper_bound(steps_.begin(), steps_.end(), position,
                         [](std::uint64_t value, const auto& step) { return value < step.first; });
    if (after == steps_.begin()) return position;
    return moved_by(position, std::prev(after)->second);
  }

  bool operator==(const Moves&) const = default;

 private:
  std::vector<std::pair<std::uint64_t, std::int64_t>> steps_;  // from position, total growth
};

// A size field holding `size`: at `width` when it fits, else at the least
// width that holds it.
Bytes size_field(std::uint64_t size, std::size_t width) {
  return size < all_ones(width) ? vint(size, width) : vint(size, 0);
}

// The element with new data: its own ID, its size at the old width when it fits.
Bytes rebuilt(const Element& found, ByteView data) {
  Bytes result = integer(found.id, found.id_width);
  append(result, size_field(data.size(), found.size_width));
  append(result, data);
  return result;
}

std::size_t integer_width(std::uint64_t value) {
  return std::max<std::size_t>(1, (static_cast<std::size_t>(std::bit_width(value)) + 7) / 8);
}

// Which elements hold positions, and the masters on the way to them.
struct PositionPaths {
  std::span<const std::uint64_t> masters;
  std::span<const std::uint64_t> positions;
};
constexpr std::uint64_t SEEK_POSITIONS[] = {SEEK_POSITION};
constexpr std::uint64_t CUE_MASTERS[] = {CUE_POINT, CUE_TRACK_POSITIONS, CUE_REFERENCE};
constexpr std::uint64_t CUE_POSITIONS[] = {CUE_CLUSTER_POSITION, CUE_REF_CLUSTER};
constexpr PositionPaths SEEK_PATHS{.masters = {}, .positions = SEEK_POSITIONS};
constexpr PositionPaths CUE_PATHS{.masters = CUE_MASTERS, .positions = CUE_POSITIONS};

bool contains(std::span<const std::uint64_t> ids, std::uint64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The children of `data` with every position on `paths` moved, each in its old
// width or wider, and the CRC-32 of each changed master dropped; nothing when
// no position moves.
std::optional<Bytes> move_positions(ByteView data, const PositionPaths& paths, const Moves& moves) {
  Bytes result;
  bool changed = false;
  for (const Element& child : elements(data)) {
    const ByteView inner = data_of(data, child);
    std::optional<Bytes> replaced;
    if (contains(paths.masters, child.id)) {
      if (const auto moved = move_positions(inner, paths, moves)) replaced = rebuilt(child, *moved);
    } else if (contains(paths.positions, child.id)) {
      const std::uint64_t position = big_endian(inner);
      const std::uint64_t moved = moves.apply(position);
      if (moved != position) {
        replaced = rebuilt(child, integer(moved, std::max(inner.size(), integer_width(moved))));
      }
    }
    changed = changed || replaced.has_value();
    if (child.id != CRC32) append(result, replaced ? ByteView(*replaced) : whole(data, child));
  }
  if (!changed) return std::nullopt;
  return result;
}

// The target of a Seek: its last SeekID and its position.
struct SeekTarget {
  std::uint64_t id = 0;
  std::optional<std::uint64_t> position;
};

SeekTarget target_of(ByteView seek_data) {
  SeekTarget target;
  for (const Element& child : elements(seek_data)) {
    if (child.id == SEEK_ID) target.id = big_endian(data_of(seek_data, child));
    if (child.id == SEEK_POSITION) target.position = big_endian(data_of(seek_data, child));
  }
  return target;
}

Bytes seek_entry(std::uint64_t id, std::uint64_t position) {
  Bytes entry = ebml(SEEK_ID, integer(id, 4));
  append(entry, ebml(SEEK_POSITION, integer(position, SEEK_POSITION_WIDTH)));
  return ebml(SEEK, entry);
}

// What the plan is made from: the scan, the new Tags, the data of every
// SeekHead, and the data of the Cues once a position in them moves.
struct Sources {
  File& input;
  const Recording& recording;
  std::uint64_t size = 0;
  Bytes new_tags;
  std::vector<std::size_t> old_tags;    // indices into recording.children
  std::vector<std::size_t> seek_heads;  // the same, in file order
  std::vector<Bytes> seek_head_data;
  std::vector<std::size_t> cues;
  std::vector<std::optional<Bytes>> cue_data;

  const Element& child(std::size_t index) const { return recording.children[index]; }
  // The position of a child, counted from the Segment's data.
  std::uint64_t position(const Element& found) const {
    return found.offset - recording.segment.data_offset;
  }
};

Sources gather(File& input, const Recording& recording, std::uint64_t size, std::string_view player,
               std::string_view metadata) {
  Sources sources{.input = input, .recording = recording, .size = size};
  Bytes tag_content;
  for (std::size_t i = 0; i < recording.children.size(); ++i) {
    const Element& found = recording.children[i];
    if (found.id == TAGS) {
      sources.old_tags.push_back(i);
      append_without_crc(tag_content, read_data(input, found));
    } else if (found.id == SEEK_HEAD) {
      sources.seek_heads.push_back(i);
      sources.seek_head_data.push_back(read_data(input, found));
    } else if (found.id == CUES) {
      sources.cues.push_back(i);
    }
  }
  sources.cue_data.resize(sources.cues.size());
  append(tag_content, new_tag(player, metadata));
  sources.new_tags = ebml(TAGS, tag_content);
  return sources;
}

enum class Layout { in_place, front };
enum class Voids { keep, drop };

// A Seek that would point at a Void once tagged: one for Tags, or one for an
// element that is voided.
bool stale(const SeekTarget& target, std::span<const std::uint64_t> voided) {
  return target.id == TAGS || (target.position && contains(voided, *target.position));
}

// A Seek with its position moved, or unchanged.
Bytes moved_seek(ByteView seek_head_data, const Element& seek, const Moves& moves) {
  const auto moved = move_positions(data_of(seek_head_data, seek), SEEK_PATHS, moves);
  if (moved) return rebuilt(seek, *moved);
  const ByteView bytes = whole(seek_head_data, seek);
  return Bytes(bytes.begin(), bytes.end());
}

// The first SeekHead's new content: its Seeks moved, the one for Tags replaced
// by one for the new Tags at the end; its CRC-32 dropped, its Voids too with
// Voids::drop.
Bytes first_seek_head_content(ByteView data, const Moves& moves, std::uint64_t tags_position,
                              Voids voids) {
  Bytes content;
  for (const Element& child : elements(data)) {
    if (child.id == CRC32 || (child.id == VOID && voids == Voids::drop)) continue;
    if (child.id != SEEK) {
      append(content, whole(data, child));
    } else if (target_of(data_of(data, child)).id != TAGS) {
      append(content, moved_seek(data, child, moves));
    }
  }
  append(content, seek_entry(TAGS, tags_position));
  return content;
}

// `content` as a SeekHead of exactly `room` bytes: with a Void after it, or
// with its size field one byte wider where a Void cannot be one byte long.
// Nothing when it does not fit.
std::optional<Bytes> fit(ByteView content, std::uint64_t room) {
  Bytes head = ebml(SEEK_HEAD, content);
  if (head.size() + 1 == room) {
    const std::size_t width = head.size() - content.size() - SEEK_HEAD_ID_WIDTH + 1;
    if (width > MAX_VINT_WIDTH) return std::nullopt;
    Bytes wide = integer(SEEK_HEAD, SEEK_HEAD_ID_WIDTH);
    append(wide, vint(content.size(), width));
    append(wide, content);
    return wide;
  }
  if (head.size() > room || room - head.size() > MAX_BUFFER) return std::nullopt;
  if (head.size() < room) append(head, padding(room - head.size()));
  return head;
}

// The first SeekHead rewritten in the room that it and the Voids right after
// it take: with its own Voids kept where that fits, else with them dropped.
std::optional<Patch> seek_head_in_place(const Sources& sources, const Moves& moves,
                                        std::uint64_t tags_position) {
  if (sources.seek_heads.empty()) return std::nullopt;
  const auto& children = sources.recording.children;
  const Element& seek_head = children[sources.seek_heads[0]];
  std::uint64_t room_end = seek_head.end;
  for (std::size_t i = sources.seek_heads[0] + 1; i < children.size() && children[i].id == VOID;
       ++i) {
    room_end = children[i].end;
  }
  const std::uint64_t room = room_end - seek_head.offset;
  const ByteView data = sources.seek_head_data[0];
  auto head = fit(first_seek_head_content(data, moves, tags_position, Voids::keep), room);
  if (!head) head = fit(first_seek_head_content(data, moves, tags_position, Voids::drop), room);
  if (!head) return std::nullopt;
  return Patch{.start = seek_head.offset, .end = room_end, .bytes = std::move(*head)};
}

// A new SeekHead for the front of the Segment: the old first SeekHead's
// Seeks, moved (it becomes a Void), or where there was none, Seeks for the
// elements a reader looks for; then the Seek for the new Tags.
Bytes front_seek_head(const Sources& sources, const Moves& moves, std::uint64_t tags_position) {
  Bytes content;
  if (sources.seek_heads.empty()) {
    for (const std::uint64_t id : {INFO, TRACKS, CHAPTERS, ATTACHMENTS, CUES}) {
      const auto& children = sources.recording.children;
      const auto found = std::find_if(children.begin(), children.end(),
                                      [id](const Element& child) { return child.id == id; });
      if (found != children.end()) {
        append(content, seek_entry(id, moves.apply(sources.position(*found))));
      }
    }
  } else {
    const ByteView data = sources.seek_head_data[0];
    const std::uint64_t voided[] = {sources.position(sources.child(sources.seek_heads[0]))};
    for (const Element& child : elements(data)) {
      if (child.id == SEEK && !stale(target_of(data_of(data, child)), voided)) {
        append(content, moved_seek(data, child, moves));
      }
    }
  }
  append(content, seek_entry(TAGS, tags_position));
  Bytes head = ebml(SEEK_HEAD, content);
  append(head, padding(FRONT_ROOM));
  return head;
}

// A SeekHead after the first with its stale Seeks turned into Voids of their
// size and the others moved; nothing when nothing changes.
std::optional<Bytes> other_seek_head(ByteView data, const Moves& moves,
                                     std::span<const std::uint64_t> voided) {
  Bytes content;
  bool changed = false;
  for (const Element& child : elements(data)) {
    if (child.id == CRC32) continue;
    if (child.id != SEEK) {
      append(content, whole(data, child));
      continue;
    }
    Bytes seek = stale(target_of(data_of(data, child)), voided) ? padding(child.end - child.offset)
                                                                : moved_seek(data, child, moves);
    changed = changed || !std::equal(seek.begin(), seek.end(), whole(data, child).begin(),
                                     whole(data, child).end());
    append(content, seek);
  }
  if (!changed) return std::nullopt;
  return content;
}

// Every change inside the Segment's data for `layout`, positions moved as
// `moves` says; nothing when the first SeekHead cannot be rewritten in place.
std::optional<std::vector<Patch>> changes(Sources& sources, Layout layout, const Moves& moves) {
  const Element& segment = sources.recording.segment;
  const std::uint64_t tags_position = moves.apply(sources.size - segment.data_offset);
  std::vector<Patch> patches;
  std::vector<std::uint64_t> voided;
  if (layout == Layout::front) {
    patches.push_back(Patch{.start = segment.data_offset,
                            .end = segment.data_offset,
                            .bytes = front_seek_head(sources, moves, tags_position)});
    if (!sources.seek_heads.empty()) {
      const Element& old = sources.child(sources.seek_heads[0]);
      patches.push_back(
          Patch{.start = old.offset, .end = old.end, .bytes = padding(old.end - old.offset)});
      voided.push_back(sources.position(old));
    }
  } else {
    auto head = seek_head_in_place(sources, moves, tags_position);
    if (!head) return std::nullopt;
    patches.push_back(std::move(*head));
  }
  for (std::size_t i = 1; i < sources.seek_heads.size(); ++i) {
    const Element& found = sources.child(sources.seek_heads[i]);
    if (auto content = other_seek_head(sources.seek_head_data[i], moves, voided)) {
      patches.push_back(
          Patch{.start = found.offset, .end = found.end, .bytes = rebuilt(found, *content)});
    }
  }
  for (std::size_t i = 0; i < sources.cues.size() && moves != Moves{}; ++i) {
    const Element& found = sources.child(sources.cues[i]);
    if (!sources.cue_data[i]) sources.cue_data[i] = read_data(sources.input, found);
    if (auto content = move_positions(*sources.cue_data[i], CUE_PATHS, moves)) {
      patches.push_back(
          Patch{.start = found.offset, .end = found.end, .bytes = rebuilt(found, *content)});
    }
  }
  for (const Element& found : sources.recording.children) {
    if (!found.unknown_size) continue;
    // The real size in the old width keeps every position; a narrower field grows.
    const std::uint64_t data_size = found.end - found.data_offset;
    patches.push_back(Patch{.start = found.offset + found.id_width,
                            .end = found.data_offset,
                            .bytes = size_field(data_size, found.size_width)});
  }
  for (const std::size_t index : sources.old_tags) {
    const Element& found = sources.child(index);
    patches.push_back(
        Patch{.start = found.offset, .end = found.end, .bytes = padding(found.end - found.offset)});
  }
  std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) {
    return std::pair(a.start, a.end) < std::pair(b.start, b.end);
  });
  return patches;
}

// The whole plan for `layout`: the changes repeated until the positions they
// imply stop moving (positions only grow wider as they grow), then the Segment
// size and the new Tags at the end. Nothing when `layout` cannot hold the tags.
std::optional<std::vector<Patch>> plan(Sources& sources, Layout layout) {
  const Element& segment = sources.recording.segment;
  Moves moves;
  for (int round = 0;; ++round) {
    auto patches = changes(sources, layout, moves);
    if (!patches) return std::nullopt;
    Moves next(*patches, segment.data_offset);
    if (next == moves) {
      const std::uint64_t data_size =
          moves.apply(sources.size - segment.data_offset) + sources.new_tags.size();
      const std::size_t width =
          layout == Layout::front ? NEW_SEGMENT_SIZE_WIDTH : segment.size_width;
      if (data_size >= all_ones(width)) {
        // The front always has room, up to what eight bytes can count.
        require(layout == Layout::in_place, "EBML size overflow");
        return std::nullopt;
      }
      patches->insert(patches->begin(), Patch{.start = segment.offset + segment.id_width,
                                              .end = segment.data_offset,
                                              .bytes = vint(data_size, width)});
      patches->push_back(
          Patch{.start = sources.size, .end = sources.size, .bytes = sources.new_tags});
      return patches;
    }
    require(round < MAX_ROUNDS, "Matroska positions do not settle");
    moves = std::move(next);
  }
}

}  // namespace

Element element(ByteView buffer, std::uint64_t position, std::uint64_t limit) {
  return parse(buffer, position, limit, UnknownSize::refused);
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
  const Recording recording = scan(input, size);
  Sources sources = gather(input, recording, size, player, metadata);
  auto patches = plan(sources, Layout::in_place);
  if (!patches) patches = plan(sources, Layout::front);
  write_patched(input, output, size, *patches);
}

}  // namespace qor::capture
