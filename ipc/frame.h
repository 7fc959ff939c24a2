// One IPC message and its wire format, shared by the server, the connection
// and the tests. Stateless; any thread may call these.
//
// A frame on the wire (integers little-endian):
//   offset 0  4 bytes  magic "QORC"
//   offset 4  1 byte   type (any value; codes in ipc/message_type.h)
//   offset 5  1 byte   flags, 0 to 7 (sent as 0, never interpreted)
//   offset 6  4 bytes  payload length, 0 to MAX
//   offset 10 length   payload
// There is no request identifier: replies match requests by order alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/bytes.h"

namespace qor::ipc {

inline constexpr std::uint8_t MAGIC[4] = {'Q', 'O', 'R', 'C'};
inline constexpr std::size_t TYPE_OFFSET = 4;
inline constexpr std::size_t FLAGS_OFFSET = 5;
inline constexpr std::size_t LENGTH_OFFSET = 6;
inline constexpr std::size_t HEADER_SIZE = 10;
inline constexpr std::uint8_t MAX_FLAGS = 7;
// The largest payload that may be sent or accepted (1800 MiB).
inline constexpr std::uint64_t MAX = 0x70800000;

// A default frame is an empty ping (type 0x05): the one message that any peer
// may send and that harms nothing when a frame is sent before it is filled.
struct Frame {
  std::uint8_t type = 5;
  std::uint8_t flags = 0;
  Bytes payload;
};

enum class ParseStatus : std::uint32_t { ok = 0, need_more = 1, bad_magic = 2, too_large = 3, bad_flags = 4 };

struct ParseResult {
  ParseStatus status = ParseStatus::need_more;
  std::uint64_t consumed = 0;  // header plus payload; 0 unless status is ok
  Frame frame;                 // default-constructed unless status is ok
};

// Decodes the frame at the start of `bytes`, which may hold less than a frame
// or more than one. Never logs. An oversized or malformed header is reported
// as soon as its 10 bytes are present, before any payload has arrived.
ParseResult parse(ByteView bytes);

// The payload length field of a header. REQUIRES: header.size() >= HEADER_SIZE.
std::uint32_t payload_length(ByteView header);

// Writes the header of a frame whose payload is `length` bytes into `header`.
// Fails with a log line, leaving `header` untouched, when `length` exceeds MAX.
bool encode_header(std::uint8_t type, std::uint8_t flags, std::uint64_t length,
                   std::array<std::uint8_t, HEADER_SIZE>& header);

// Writes header and payload into `out` as one contiguous buffer. Fails with a
// log line, leaving `out` untouched, when the payload is longer than MAX.
bool encode_frame(std::uint8_t type, std::uint8_t flags, ByteView payload, Bytes& out);

}  // namespace qor::ipc
