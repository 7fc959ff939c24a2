// The backend's 200 answer to the sign-in: the session it opens and where the
// package is. Declared apart from the handshake so that it can be read (and
// fuzzed) on its own. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/handshake.h"
#include "platform/bytes.h"

namespace qor::net {

// What a 200 answer carries besides the session.
struct AuthAnswer {
  std::string bundle_url;
  std::string bundle_etag;
  std::uint64_t bundle_size = 0;
  // The offer, when modpacks are accepted: the JSON text of an object, for
  // parse_modpack.
  std::optional<std::string> modpack;
};

// The 200 answer `body`: the session (session_id, session_key) into `result`,
// the package's whereabouts into `answer`. False (one log line) for a body
// that is not such a document, nests deeper than platform::MAX_JSON_DEPTH, or
// has a session_key that is not 64 hex digits.
bool parse_auth_answer(const HandshakeOptions& options, const Bytes& body, HandshakeResult& result,
                       AuthAnswer& answer);

}  // namespace qor::net
