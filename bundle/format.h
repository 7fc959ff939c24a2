// The package container (".qormodpkg"): its constants, its byte layout and the
// header record. Reader, writer and merge take every offset from here.
// Stateless; any thread may use these.
//
// Container, all integers little-endian, offsets from the start:
//
//   offset size  field
//   0      12    magic         "QORMODPKG" followed by three zero bytes
//   12     2     version       1
//   14     2     flags         written 0; read and kept, never interpreted
//   16     8     index_offset  absolute offset of the index blob
//   24     4     index_size    length of the index blob, overhead included
//   28     32    hmac          HMAC-SHA-256 of the whole container, computed
//                              with these 32 bytes set to zero
//   60     4     reserved      written 0, ignored on reading
//   64     ...   blob area     entry blobs back to back, then the index blob
//
// Blob (file contents and the index alike), AES-256-GCM under the derived AES
// key:
//
//   nonce (12) | ciphertext (n) | tag (16)      size = n + BLOB_OVERHEAD
//
// An entry blob's additional data is its path as it stands in the manifest;
// the index blob's is the 12 bytes of MAGIC. The index plaintext is the
// manifest as compact JSON. A blob is bound only to its path and the key, so
// it can be copied unchanged into another package of the same session.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/keys.h"
#include "platform/bytes.h"

namespace qor::bundle {

constexpr std::array<std::uint8_t, 12> MAGIC = {'Q', 'O', 'R', 'M', 'O', 'D', 'P', 'K', 'G', 0, 0, 0};
// The leading bytes that name the format; enough to recognise a package
// before verifying it.
constexpr std::size_t MAGIC_TEXT_SIZE = 9;
constexpr std::uint16_t FORMAT_VERSION = 1;
constexpr std::size_t HEADER_SIZE = 64;
constexpr std::size_t BLOB_OVERHEAD = crypto::NONCE_SIZE + crypto::TAG_SIZE;

constexpr std::size_t VERSION_OFFSET = 12;
constexpr std::size_t FLAGS_OFFSET = 14;
constexpr std::size_t INDEX_OFFSET_OFFSET = 16;
constexpr std::size_t INDEX_SIZE_OFFSET = 24;
constexpr std::size_t HMAC_OFFSET = 28;
constexpr std::size_t HMAC_SIZE = crypto::DIGEST_SIZE;
constexpr std::size_t RESERVED_OFFSET = 60;

// The largest package downloaded when the backend announces no size: a body
// that passes it is refused as soon as it does.
constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{4} << 30;

static_assert(BLOB_OVERHEAD == 28);
static_assert(RESERVED_OFFSET + 4 == HEADER_SIZE);

struct Header {
  std::uint16_t version = FORMAT_VERSION;
  std::uint16_t flags = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t index_size = 0;  // index blob length, overhead included
  crypto::Digest hmac{};         // the stored container MAC

  // Decodes the first HEADER_SIZE bytes of `bytes`. Checks length, magic and
  // version only; the index location and the MAC are the reader's to check.
  // After a version mismatch `header` holds the decoded fields; after a
  // length or magic failure it is untouched.
  static bool from_bytes(ByteView bytes, Header& header);
};

// Encodes `header` with a zeroed reserved field into the first HEADER_SIZE
// bytes of `out`. REQUIRES: out.size() >= HEADER_SIZE.
void write_header(const Header& header, MutableByteView out);

// True when `bytes` starts with the nine bytes that name the format.
bool looks_like_package(ByteView bytes);

// Appends `value` to `out` as 2, 4 or 8 bytes, least significant first.
void w_u16(Bytes& out, std::uint16_t value);
void w_u32(Bytes& out, std::uint32_t value);
void w_u64(Bytes& out, std::uint64_t value);

}  // namespace qor::bundle
