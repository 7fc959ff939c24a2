/*
 * Answers one IPC frame by dispatching on its type to a reply builder. Lookups go through the
 * BundleStore singleton under a shared lock. The lock is held only while the reply's bytes are
 * built, and the frame is sent after it is released. Entry and archive requests share one parser
 * for the length-prefixed mod id.
 */
#include "app/handle_frame.h"

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "bundle/manifest.h"
#include "bundle/mod_zip.h"
#include "bundle/store.h"
#include "ipc/message_type.h"
#include "platform/stop.h"

namespace {

using qor::Bytes;
using qor::bundle::BundleStore;
using qor::ipc::Frame;
using qor::ipc::MessageType;

// A payload that starts with a 16-bit little-endian length n >= 1 followed by
// n bytes of mod id; `rest` is whatever follows the id.
struct Locator {
  // Both views point into the request's payload, so they are valid only while that payload lives.
  std::string_view mod_id;
  std::string_view rest;
};

std::optional<Locator> parse_locator(const Bytes& payload) {
  if (payload.size() < 2) return std::nullopt;
  // The length is little-endian. For example, the bytes 05 00 followed by "mod-a/x" give n = 5,
  // the id "mod-a" and the rest "/x".
  const std::size_t n = payload[0] | static_cast<std::size_t>(payload[1]) << 8;
  // A zero-length id is rejected, and so is a count that runs past the payload.
  if (n < 1 || payload.size() < 2 + n) return std::nullopt;
  const std::string_view text = qor::as_text(payload);
  // `rest` may be empty. Entry requests reject an empty rest, while archive requests ignore
  // whatever follows the id.
  return Locator{text.substr(2, n), text.substr(2 + n)};
}

Frame reply(MessageType type, Bytes payload = {}) {
  // Every reply carries flags 0.
  return Frame{static_cast<std::uint8_t>(type), 0, std::move(payload)};
}

// Every mod of every served package, package after package in store order.
Frame manifest_reply() {
  BundleStore& store = BundleStore::instance();
  std::string json;
  {
    std::shared_lock lock(store.mutex);
    // An empty store leaves `json` empty, which is answered as not found below.
    if (!store.readers().empty()) {
      qor::bundle::Manifest all;
      // Manifests are concatenated without removing duplicates, so a mod id present in two
      // packages is listed twice.
      for (const auto& reader : store.readers()) {
        const auto& mods = reader->manifest().mods;
        all.mods.insert(all.mods.end(), mods.begin(), mods.end());
      }
      json = qor::bundle::serialize_manifest_to_json(all);
    }
  }
  if (json.empty()) return reply(MessageType::resp_not_found);
  return reply(MessageType::resp_manifest, Bytes(json.begin(), json.end()));
}

Frame entry_reply(const Frame& request, MessageType found_type) {
  const auto locator = parse_locator(request.payload);
  // An entry request needs a path after the id.
  if (!locator || locator->rest.empty()) return reply(MessageType::resp_bad_request);
  BundleStore& store = BundleStore::instance();
  Bytes content;
  bool found = false;
  {
    std::shared_lock lock(store.mutex);
    // The entry is decrypted while the lock is held, so the reader cannot be replaced underneath
    // it.
    qor::bundle::Reader* reader = store.find_reader(locator->mod_id);
    found = reader != nullptr && reader->read_entry_by_path(locator->mod_id, locator->rest, content);
  }
  if (!found) return reply(MessageType::resp_not_found);
  return reply(found_type, std::move(content));
}

Frame zip_reply(const Frame& request) {
  const auto locator = parse_locator(request.payload);
  if (!locator) return reply(MessageType::resp_bad_request);
  BundleStore& store = BundleStore::instance();
  Bytes zip;
  bool found = false;
  {
    std::shared_lock lock(store.mutex);
    qor::bundle::Reader* reader = store.find_reader(locator->mod_id);
    // A reader found for the id may still lack the mod. Both lookups must succeed.
    const qor::bundle::Mod* mod = reader == nullptr ? nullptr : reader->find_mod(locator->mod_id);
    if (mod != nullptr) qor::bundle::build_mod_zip(*reader, *mod, zip);
    found = mod != nullptr;
  }
  if (!found) return reply(MessageType::resp_not_found);
  return reply(MessageType::resp_mod_archive, std::move(zip));
}

Frame answer(Frame& request) {
  switch (static_cast<MessageType>(request.type)) {
    case MessageType::req_ping:
      // The payload is moved out of the request rather than copied, which is why `request` is not
      // const.
      return reply(MessageType::resp_pong, std::move(request.payload));
    case MessageType::req_manifest:
      return manifest_reply();
    case MessageType::req_entry:
      return entry_reply(request, MessageType::resp_entry);
    case MessageType::req_entry_alt:
      return entry_reply(request, MessageType::resp_entry_alt);
    case MessageType::req_mod_archive:
      return zip_reply(request);
    // Reply codes sent back as requests, and unknown codes, both land here.
    default:
      return reply(MessageType::resp_bad_request);
  }
}

}  // namespace

void handle_frame(qor::ipc::IConnection& connection, Frame& request) {
  // Shutdown is checked before `answer` runs, so nothing is sent back for it.
  if (request.type == static_cast<std::uint8_t>(MessageType::req_shutdown)) {
    qor::platform::request_stop();
    return;
  }
  connection.send(answer(request));
}
