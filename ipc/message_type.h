// The type codes of requests and replies. A reply's code is its request's
// code plus 0x80; resp_not_found and resp_bad_request report errors.
//
// Entry locator (payload of req_entry and req_entry_alt), little-endian:
//   offset 0      2 bytes  n, the mod id's length, at least 1
//   offset 2      n bytes  mod id
//   offset 2 + n  the rest entry path, at least 1 byte
// req_mod_archive carries the same first two fields; later bytes are ignored.
#pragma once

#include <cstdint>

namespace qor::ipc {

enum class MessageType : std::uint8_t {
  req_manifest = 0x02,
  resp_manifest = 0x82,
  req_entry = 0x03,
  resp_entry = 0x83,
  req_entry_alt = 0x04,
  resp_entry_alt = 0x84,
  req_ping = 0x05,
  resp_pong = 0x85,
  req_mod_archive = 0x06,
  resp_mod_archive = 0x86,
  req_shutdown = 0xF0,  // no reply
  resp_not_found = 0xFE,
  resp_bad_request = 0xFF,
};

}  // namespace qor::ipc
