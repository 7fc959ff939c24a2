#include "app/handle_frame.h"

#include "app/signals.h"
#include "ipc/message_type.h"

namespace {

using qor::ipc::Frame;
using qor::ipc::MessageType;

// A payload that starts with a 16-bit little-endian length n >= 1 followed by
// n bytes of mod id, and has at least `rest_needed` bytes after them.
bool has_mod_id(const qor::Bytes& payload, std::size_t rest_needed) {
  if (payload.size() < 2) return false;
  const std::size_t n = payload[0] | static_cast<std::size_t>(payload[1]) << 8;
  return n >= 1 && payload.size() >= 2 + n + rest_needed;
}

Frame reply(MessageType type, qor::Bytes payload = {}) {
  return Frame{static_cast<std::uint8_t>(type), 0, std::move(payload)};
}

Frame answer(const Frame& request) {
  switch (static_cast<MessageType>(request.type)) {
    case MessageType::ReqPing:
      return reply(MessageType::RespPong, request.payload);
    case MessageType::ReqManifest:
      return reply(MessageType::RespNotFound);
    case MessageType::ReqEntry:
    case MessageType::ReqEntryAlt:
      return reply(has_mod_id(request.payload, 1) ? MessageType::RespNotFound : MessageType::RespBadRequest);
    case MessageType::ReqModArchive:
      return reply(has_mod_id(request.payload, 0) ? MessageType::RespNotFound : MessageType::RespBadRequest);
    default:
      return reply(MessageType::RespBadRequest);
  }
}

}  // namespace

void handle_frame(qor::ipc::IConnection& connection, const Frame& request) {
  if (request.type == static_cast<std::uint8_t>(MessageType::ReqShutdown)) {
    g_shutdown_requested.store(true);
    return;
  }
  connection.send(answer(request));
}
