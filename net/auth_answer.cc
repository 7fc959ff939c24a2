/*
 * Reads the backend's JSON answer to the sign-in into the session (`result`) and the package
 * location (`answer`). A nesting-depth check runs on the raw text before nlohmann::json parses it,
 * and the required fields are then read with at(), the optional ones with defaults. The session
 * key's hex text is kept in a local string so that it can be wiped, after a parse failure or after
 * decode_session_key has turned it into key bytes.
 */
#include "net/auth_answer.h"

#include <nlohmann/json.hpp>
#include <string_view>

#include "crypto/hash.h"
#include "crypto/keys.h"
#include "net/json_number.h"
#include "platform/json_nesting.h"
#include "platform/log.h"

namespace qor::net {

namespace {

using nlohmann::json;

// False, with one log line, when from_hex refuses the text.
bool decode_session_key(std::string_view hex, crypto::SessionKey& key) {
  if (!crypto::from_hex(hex, key.bytes)) {
    platform::log_line("handshake: session_key inválida (esperaba 64 hex chars)");
    return false;
  }
  return true;
}

}  // namespace

bool parse_auth_answer(const HandshakeOptions& options, const Bytes& body, HandshakeResult& result,
                       AuthAnswer& answer) {
  // The check runs on the raw text, so a body nested too deeply is refused before the parser ever
  // sees it.
  if (!platform::json_nesting_within(as_text(body))) {
    platform::log_line("handshake: JSON /auth anidado a más de " + std::to_string(platform::MAX_JSON_DEPTH) +
                       " niveles — rechazado");
    return false;
  }
  std::string key_hex;
  try {
    const json document = json::parse(as_text(body));
    // at() throws json::exception for a missing field and get<std::string>() throws it for a
    // non-string one. Either ends in the catch below, and session_id may already be written by
    // then.
    result.session_id = document.at("session_id").get<std::string>();
    key_hex = document.at("session_key").get<std::string>();
    answer.bundle_url = document.at("bundle_url").get<std::string>();
    answer.bundle_etag = document.value("bundle_etag", std::string());
    answer.bundle_size = document.contains("bundle_size") ? json_unsigned<std::uint64_t>(document["bundle_size"]) : 0;
    // Reset first, so an `answer` reused from an earlier call carries no stale offer when this
    // body has none or modpacks are not accepted.
    answer.modpack.reset();
    // A modpack that is not an object is ignored, not rejected. dump() stores it as freshly
    // serialised text.
    if (options.accepts_modpack_v2 && document.contains("modpack") && document["modpack"].is_object()) {
      answer.modpack = document["modpack"].dump();
    }
  } catch (const json::exception& error) {
    // key_hex may already hold the key text when a field after it failed, so it is wiped here as
    // well.
    crypto::wipe({reinterpret_cast<std::uint8_t*>(key_hex.data()), key_hex.size()});
    platform::log_line(std::string("handshake: parseando JSON /auth: ") + error.what());
    return false;
  }
  const bool ok = decode_session_key(key_hex, result.session_key);
  crypto::wipe({reinterpret_cast<std::uint8_t*>(key_hex.data()), key_hex.size()});
  return ok;
}

}  // namespace qor::net
