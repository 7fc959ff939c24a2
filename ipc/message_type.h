// The type codes of requests and replies. A reply's code is its request's
// code plus 0x80; RespNotFound and RespBadRequest report errors.
//
// Entry locator (payload of ReqEntry and ReqEntryAlt), little-endian:
//   offset 0      2 bytes  n, the mod id's length, at least 1
//   offset 2      n bytes  mod id
//   offset 2 + n  the rest entry path, at least 1 byte
// ReqModArchive carries the same first two fields; later bytes are ignored.
#pragma once

#include <cstdint>

namespace qor::ipc {

enum class MessageType : std::uint8_t {
  ReqManifest = 0x02,
  RespManifest = 0x82,
  ReqEntry = 0x03,
  RespEntry = 0x83,
  ReqEntryAlt = 0x04,
  RespEntryAlt = 0x84,
  ReqPing = 0x05,
  RespPong = 0x85,
  ReqModArchive = 0x06,
  RespModArchive = 0x86,
  ReqShutdown = 0xF0,  // no reply
  RespNotFound = 0xFE,
  RespBadRequest = 0xFF,
};

}  // namespace qor::ipc
