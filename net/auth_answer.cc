#include "net/auth_answer.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "crypto/keys.h"
#include "net/json_number.h"
#include "platform/json_nesting.h"
#include "platform/log.h"

namespace qor::net {

namespace {

using nlohmann::json;

constexpr std::size_t SESSION_KEY_HEX_CHARS = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_session_key(std::string_view hex, std::array<std::uint8_t, 32>& key) {
  bool ok = hex.size() == SESSION_KEY_HEX_CHARS &&
            std::all_of(hex.begin(), hex.end(), [](char c) { return hex_value(c) >= 0; });
  if (!ok) {
    platform::log_line("handshake: session_key inválida (esperaba 64 hex chars)");
    return false;
  }
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
  }
  return true;
}

}  // namespace

bool parse_auth_answer(const HandshakeOptions& options, const Bytes& body, HandshakeResult& result,
                       AuthAnswer& answer) {
  if (!platform::json_nesting_within(as_text(body))) {
    platform::log_line("handshake: JSON /auth anidado a más de " + std::to_string(platform::MAX_JSON_DEPTH) +
                       " niveles — rechazado");
    return false;
  }
  std::string key_hex;
  try {
    const json document = json::parse(as_text(body));
    result.session_id = document.at("session_id").get<std::string>();
    key_hex = document.at("session_key").get<std::string>();
    answer.bundle_url = document.at("bundle_url").get<std::string>();
    answer.bundle_etag = document.value("bundle_etag", std::string());
    answer.bundle_size = document.contains("bundle_size") ? json_unsigned<std::uint64_t>(document["bundle_size"]) : 0;
    answer.modpack.reset();
    if (options.accepts_modpack_v2 && document.contains("modpack") && document["modpack"].is_object()) {
      answer.modpack = document["modpack"];
    }
  } catch (const json::exception& error) {
    crypto::wipe({reinterpret_cast<std::uint8_t*>(key_hex.data()), key_hex.size()});
    platform::log_line(std::string("handshake: parseando JSON /auth: ") + error.what());
    return false;
  }
  const bool ok = decode_session_key(key_hex, result.session_key);
  crypto::wipe({reinterpret_cast<std::uint8_t*>(key_hex.data()), key_hex.size()});
  return ok;
}

}  // namespace qor::net
