// The records of the stored (uncompressed) ZIP archive in which a whole mod
// is served. Stateless constants shared by the writer and its tests.
//
// All integers little-endian. Per member, in entry order:
//   local header (30 + name):  signature 0x04034b50 | version needed 20 |
//     flags 0 | method 0 | time 0 (00:00) | date 0x0021 (1980-01-01) | CRC-32 |
//     compressed size | uncompressed size | name length | extra length 0 | name
//   followed at once by the member's bytes.
// Then per member, same order, a central directory record (46 + name):
//   signature 0x02014b50 | version made by 20 | version needed 20 | flags 0 |
//   method 0 | time 0 | date 0x0021 | CRC-32 | compressed size |
//   uncompressed size | name length | extra 0 | comment 0 | disk 0 |
//   internal attributes 0 | external attributes 0 | local header offset | name
// Only when there are more than 65 535 members (the classic counts are 16-bit):
//   ZIP64 end record (56): signature 0x06064b50 | record size 44 |
//     version made by 45 | version needed 45 | disk 0 | directory disk 0 |
//     members on disk (64) | members (64) | directory size (64) |
//     directory offset (64)
//   ZIP64 locator (20): signature 0x07064b50 | disk 0 | offset of the ZIP64
//     end record (64) | disks 1
// End record (22): signature 0x06054b50 | disk 0 | directory disk 0 |
//   members on disk | members (0xffff when the ZIP64 records are present) |
//   directory size | directory offset | comment length 0
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::bundle::zip {

constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;

constexpr std::uint16_t VERSION = 20;        // 2.0: stored members
constexpr std::uint16_t ZIP64_VERSION = 45;  // 4.5: ZIP64 records
constexpr std::uint16_t METHOD_STORED = 0;
constexpr std::uint16_t DOS_TIME = 0;       // 00:00:00
constexpr std::uint16_t DOS_DATE = 0x0021;  // 1980-01-01

constexpr std::size_t LOCAL_HEADER_SIZE = 30;
constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
constexpr std::size_t ZIP64_END_SIZE = 56;
constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
constexpr std::size_t END_SIZE = 22;

// The most members, and the longest name, the classic records can count.
constexpr std::size_t MAX_CLASSIC_MEMBERS = 0xffff;
constexpr std::size_t MAX_NAME_SIZE = 0xffff;

}  // namespace qor::bundle::zip
