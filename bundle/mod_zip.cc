#include "bundle/mod_zip.h"

#include <zlib.h>

#include <string_view>
#include <vector>

#include "bundle/format.h"
#include "bundle/zip_format.h"

namespace qor::bundle {

namespace {

// The entry buffer starts with room for this much.
constexpr std::size_t ENTRY_ROOM = 64 * 1024;

struct Member {
  std::string_view name;  // views into the manifest
  std::uint32_t crc = 0;
  std::uint32_t size = 0;
  std::uint32_t offset = 0;  // of its local header
};

std::uint32_t crc32_of(ByteView bytes) {
  // zlib counts in uInt; an entry's plaintext always fits.
  return static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

void append_name(Bytes& out, std::string_view name) {
  const ByteView bytes = as_bytes(name);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The fields that the local header and the central record share, from the
// version needed on.
void append_common_fields(Bytes& out, const Member& member) {
  w_u16(out, zip::VERSION);
  w_u16(out, 0);  // flags
  w_u16(out, zip::METHOD_STORED);
  w_u16(out, zip::DOS_TIME);
  w_u16(out, zip::DOS_DATE);
  w_u32(out, member.crc);
  w_u32(out, member.size);  // compressed
  w_u32(out, member.size);  // uncompressed
  w_u16(out, static_cast<std::uint16_t>(member.name.size()));
  w_u16(out, 0);  // extra field length
}

void append_member(Bytes& out, const Member& member, ByteView bytes) {
  w_u32(out, zip::LOCAL_HEADER_SIGNATURE);
  append_common_fields(out, member);
  append_name(out, member.name);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void append_central_record(Bytes& out, const Member& member) {
  w_u32(out, zip::CENTRAL_HEADER_SIGNATURE);
  w_u16(out, zip::VERSION);  // made by
  append_common_fields(out, member);
  w_u16(out, 0);  // comment length
  w_u16(out, 0);  // disk number start
  w_u16(out, 0);  // internal attributes
  w_u32(out, 0);  // external attributes
  w_u32(out, member.offset);
  append_name(out, member.name);
}

// The classic counts would wrap past 65 535 members; the ZIP64 end record
// and its locator carry the true count.
void append_zip64_end(Bytes& out, std::uint64_t members, std::uint64_t directory_offset,
                      std::uint64_t directory_size) {
  const std::uint64_t record_offset = out.size();
  w_u32(out, zip::ZIP64_END_SIGNATURE);
  w_u64(out, zip::ZIP64_END_SIZE - 12);  // the record after this field
  w_u16(out, zip::ZIP64_VERSION);
  w_u16(out, zip::ZIP64_VERSION);
  w_u32(out, 0);  // this disk
  w_u32(out, 0);  // disk of the central directory
  w_u64(out, members);
  w_u64(out, members);
  w_u64(out, directory_size);
  w_u64(out, directory_offset);
  w_u32(out, zip::ZIP64_LOCATOR_SIGNATURE);
  w_u32(out, 0);  // disk of the ZIP64 end record
  w_u64(out, record_offset);
  w_u32(out, 1);  // disks
}

void append_end(Bytes& out, std::size_t members, std::uint32_t directory_offset,
                std::uint32_t directory_size) {
  const bool zip64 = members > zip::MAX_CLASSIC_MEMBERS;
  if (zip64) append_zip64_end(out, members, directory_offset, directory_size);
  const auto count = static_cast<std::uint16_t>(zip64 ? zip::MAX_CLASSIC_MEMBERS : members);
  w_u32(out, zip::END_SIGNATURE);
  w_u16(out, 0);  // this disk
  w_u16(out, 0);  // disk of the central directory
  w_u16(out, count);
  w_u16(out, count);
  w_u32(out, directory_size);
  w_u32(out, directory_offset);
  w_u16(out, 0);  // comment length
}

// The ZIP's size when every entry goes in, reserved at once: growing it
// by doubling would copy again everything written so far.
std::size_t largest_zip_size(const Mod& mod) {
  std::size_t size = zip::ZIP64_END_SIZE + zip::ZIP64_LOCATOR_SIZE + zip::END_SIZE;
  for (const Entry& entry : mod.entries) {
    size += zip::LOCAL_HEADER_SIZE + zip::CENTRAL_HEADER_SIZE + 2 * entry.path.size();
    if (entry.size > BLOB_OVERHEAD) size += entry.size - BLOB_OVERHEAD;
  }
  return size;
}

}  // namespace

void build_mod_zip(const Reader& reader, const Mod& mod, Bytes& out) {
  out.clear();
  out.reserve(largest_zip_size(mod));
  std::vector<Member> members;
  members.reserve(mod.entries.size());
  Bytes content;
  content.reserve(ENTRY_ROOM);
  for (const Entry& entry : mod.entries) {
    if (entry.path.size() > zip::MAX_NAME_SIZE) continue;
    if (!reader.read_entry_by_path(mod.id, entry.path, content)) continue;
    const Member member{entry.path, crc32_of(content), static_cast<std::uint32_t>(content.size()),
                        static_cast<std::uint32_t>(out.size())};
    append_member(out, member, content);
    members.push_back(member);
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  for (const Member& member : members) append_central_record(out, member);
  const auto directory_size = static_cast<std::uint32_t>(out.size() - directory_offset);
  append_end(out, members.size(), directory_offset, directory_size);
}

}  // namespace qor::bundle
