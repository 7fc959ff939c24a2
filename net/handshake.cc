#include "net/handshake.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "bundle/format.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "net/auth_answer.h"
#include "net/backend_url.h"
#include "net/bundle_cache.h"
#include "net/json_number.h"
#include "net/modpack.h"
#include "platform/json_nesting.h"
#include "platform/log.h"
#include "platform/stop.h"

namespace qor::net {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view AUTH_PATH = "/api/vivivada/auth";
constexpr std::string_view USER_AGENT = "RozididiRiverazuz/0.1.0";
constexpr std::uint32_t CLIENT_TIMEOUT_MS = 45000;
constexpr std::uint32_t FIRST_WAIT_MS = 5000;
constexpr std::uint32_t MIN_WAIT_MS = 1000;
constexpr std::uint32_t MAX_WAIT_MS = 15000;
constexpr int TOLERATED_FAILURES = 6;
constexpr std::size_t ERROR_EXCERPT_BYTES = 256;
constexpr auto PROGRESS_INTERVAL = std::chrono::nanoseconds(999'999'999);
constexpr int RETRY_AUTH_ATTEMPTS = 3;
constexpr std::uint32_t RETRY_AUTH_WAIT_MS = 3000;

// One sign-in conversation: the handshake's client and the request it repeats
// for every poll, serialised once.
struct AuthRequest {
  const HandshakeOptions& options;
  HttpClient& client;
  std::vector<HttpHeader> headers;
  std::string body;
};

// Where the waiting stands while the backend prepares the package.
struct PollState {
  Clock::time_point start = Clock::now();
  std::uint32_t wait_ms = FIRST_WAIT_MS;
  int failures = 0;  // consecutive tolerated failures
  bool waiting = false;  // a 202 has arrived
};

void report_phase(const HandshakeOptions& options, std::string_view phase) {
  if (options.phase) options.phase(phase);
}

// The request body, keys in ascending order as the ordered map keeps them.
// False (logged) only for text that is not valid UTF-8.
bool auth_body(const HandshakeOptions& options, std::string& body) {
  const json request = {
      {"accepts_modpack_v2", options.accepts_modpack_v2},
      {"accepts_pending", true},
      {"hwid_hex", crypto::to_hex(options.hwid)},
      {"instance_id", options.instance_id},
      {"vivivada_version", options.vivivada_version},
  };
  try {
    body = request.dump();
  } catch (const json::exception& error) {
    platform::log_line(std::string("handshake: serializando JSON /auth: ") + error.what());
    return false;
  }
  return true;
}

std::vector<HttpHeader> auth_headers(const HandshakeOptions& options) {
  return {{"Content-Type", "application/json"},
          {"Authorization", "Bearer " + options.mojang_bearer},
          {"Accept", "application/json"}};
}

// Counts one tolerated failure while waiting; false (logged) once there are
// more than can be tolerated.
bool tolerate_failure(PollState& poll, const std::string& last) {
  ++poll.failures;
  if (poll.failures <= TOLERATED_FAILURES) return true;
  platform::log_line("handshake: el servidor dejo de responder mientras preparaba el bundle (" +
                     std::to_string(poll.failures) + " fallos seguidos, ultimo: " + last + ")");
  return false;
}

// A 202 body may name the next wait; anything unusable keeps the previous one.
void take_retry_after(const Bytes& body, std::uint32_t& wait_ms) {
  if (!platform::json_nesting_within(as_text(body))) {
    platform::log_line("handshake: JSON del 202 anidado a más de " + std::to_string(platform::MAX_JSON_DEPTH) +
                       " niveles — se ignora");
    return;
  }
  const json document = json::parse(as_text(body), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return;
  const auto it = document.find("retry_after_ms");
  if (it == document.end()) {
    wait_ms = FIRST_WAIT_MS;
  } else if (it->is_number()) {
    wait_ms = json_unsigned<std::uint32_t>(*it);
  }
}

// Between two polls: the deadline check, then the wait.
bool wait_for_backend(const HandshakeOptions& options, PollState& poll, const HttpResponse* answered) {
  const auto elapsed = Clock::now() - poll.start;
  if (elapsed >= std::chrono::milliseconds(options.pending_max_ms)) {
    platform::log_line("handshake: el servidor no termino de preparar el bundle en " +
                       std::to_string(options.pending_max_ms / 1000) + " s");
    return false;
  }
  if (answered != nullptr) take_retry_after(answered->body, poll.wait_ms);
  report_phase(options, "server-prepare");
  poll.waiting = true;
  return handshake_wait(options, std::clamp(poll.wait_ms, MIN_WAIT_MS, MAX_WAIT_MS));
}

// One authentication, including the wait while the backend prepares the
// package. A failure before the first 202 is final.
bool auth_exchange(AuthRequest& request, HandshakeResult& result, AuthAnswer& answer) {
  report_phase(request.options, "auth");
  PollState poll;
  for (;;) {
    HttpResponse response;
    const bool sent = request.client.do_request("POST", AUTH_PATH, request.headers, as_bytes(request.body), response);
    const HttpResponse* answered = nullptr;
    if (!sent) {
      if (!poll.waiting || platform::stop_requested()) {
        platform::log_line("handshake: POST /auth network error");
        return false;
      }
      if (!tolerate_failure(poll, "sin respuesta")) return false;
    } else if (response.status == 202) {
      poll.failures = 0;
      answered = &response;
    } else if (poll.waiting && (response.status == 429 || response.status >= 500)) {
      if (!tolerate_failure(poll, "HTTP " + std::to_string(response.status))) return false;
    } else if (response.status != 200) {
      const std::size_t excerpt = std::min(response.body.size(), ERROR_EXCERPT_BYTES);
      platform::log_line("handshake: /auth HTTP " + std::to_string(response.status) +
                         " body=" + std::string(as_text(ByteView(response.body).first(excerpt))));
      return false;
    } else {
      const bool ok = parse_auth_answer(request.options, response.body, result, answer);
      crypto::wipe(response.body);  // it holds the session key as text
      return ok;
    }
    if (!wait_for_backend(request.options, poll, answered)) return false;
  }
}

// Forwards the client's progress to the caller about once per second, plus
// every report that reaches the total.
void install_throttled_progress(HttpClient& client, const HandshakeOptions& options, std::uint64_t announced_size) {
  client.set_progress([&options, announced_size, last = Clock::now() - std::chrono::seconds(10)](
                          std::uint64_t received, std::uint64_t expected) mutable {
    const std::uint64_t total = expected != 0 ? expected : announced_size;
    const Clock::time_point now = Clock::now();
    if ((total > 0 && received >= total) || now - last > PROGRESS_INTERVAL) {
      last = now;
      options.progress(received, total);
    }
  });
}

// The body arrives into room reserved once for the announced size: a body
// that grows by doubling holds the old and the new buffer at once while the
// last reallocation copies, twice the package or more. A size that cannot be
// reserved is only a hint; the body then grows as it arrives, and the size
// check after the transfer refuses a wrong announcement.
void reserve_body(std::uint64_t announced, Bytes& body) {
  try {
    body.reserve(announced);
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
}

bool download_bundle(HttpClient& client, const HandshakeOptions& options, const std::string& path,
                     const AuthAnswer& answer, HandshakeResult& result) {
  report_phase(options, "download");
  if (options.progress) install_throttled_progress(client, options, answer.bundle_size);
  // A package download may take long (the low-speed rule still applies), but
  // never more bytes than announced.
  client.set_limits({.deadline_ms = 0,
                     .max_body_bytes = answer.bundle_size != 0 ? answer.bundle_size : bundle::MAX_PACKAGE_BYTES});
  const HttpHeader accept[] = {{"Accept", "application/octet-stream"}};
  HttpResponse response;
  reserve_body(std::min(answer.bundle_size, bundle::MAX_PACKAGE_BYTES), response.body);
  if (!client.do_request("GET", path, accept, {}, response)) {
    platform::log_line("handshake: GET bundle network error");
    return false;
  }
  if (response.status != 200) {
    platform::log_line("handshake: bundle HTTP " + std::to_string(response.status));
    return false;
  }
  const std::uint64_t length = response.body.size();
  if (answer.bundle_size != 0 && answer.bundle_size != length) {
    platform::log_line("handshake: bundle incompleto: " + std::to_string(length) + " de " +
                       std::to_string(answer.bundle_size) + " bytes");
    return false;
  }
  result.bundle = std::move(response.body);
  if (options.progress) options.progress(length, length);
  if (!bundle::looks_like_package(result.bundle)) {
    platform::log_line("handshake: bundle bajado NO tiene magic QORMODPKG (size=" + std::to_string(length) + ")");
    return false;
  }
  return true;
}

// The single package: from the cache when allowed and intact, else
// downloaded, checked and stored in the cache (also when the cache was not
// to be read, so the next start finds it).
bool obtain_single_package(HttpClient& client, const HandshakeOptions& options, const AuthAnswer& answer,
                           HandshakeResult& result) {
  result.cache_path = bundle_cache_file(options.instance_id, answer.bundle_etag);
  result.from_cache = false;
  if (options.use_cache) {
    std::error_code ec;
    if (!result.cache_path.empty() && std::filesystem::exists(result.cache_path, ec)) {
      report_phase(options, "cache-read");
    }
    if (load_cached_bundle(result.cache_path, answer.bundle_size, result.bundle)) {
      result.from_cache = true;
      return true;
    }
  }
  std::string path;
  switch (to_backend_path(options.api_base_url, answer.bundle_url, path)) {
    case BackendUrl::ok:
      break;
    case BackendUrl::other_host:
      platform::log_line("handshake: bundle_url apunta a host distinto del base — rechazado");
      return false;
    case BackendUrl::invalid:
      platform::log_line("handshake: bundle_url inválida tras normalizar: " + path);
      return false;
  }
  if (!download_bundle(client, options, path, answer, result)) return false;
  report_phase(options, "cache");
  save_bundle_to_cache(result.cache_path, result.bundle);
  return true;
}

// The one full retry after a failed modpack download: a new sign-in (up to
// three tries, 3 s apart), a new offer, and the download resumed with the
// packs already fetched, recognised by pack_sha256.
bool retry_modpack(AuthRequest& request, HandshakeResult& result) {
  if (platform::stop_requested()) return false;
  platform::log_line("handshake: modpack: fallo bajando paquetes — reintentando el handshake completo UNA vez "
                     "(posible session perdida)");
  std::unordered_map<std::string, Bytes> fetched;
  for (ModpackPack& pack : result.packs) {
    if (!pack.data.empty()) fetched.emplace(pack.pack_sha256, std::move(pack.data));
  }
  result.packs.clear();
  AuthAnswer answer;
  for (int attempt = 1; !auth_exchange(request, result, answer); ++attempt) {
    if (attempt == RETRY_AUTH_ATTEMPTS || !handshake_wait(request.options, RETRY_AUTH_WAIT_MS)) return false;
  }
  if (!answer.modpack) {
    platform::log_line("handshake: modpack: el servidor ya no ofrece modpack v2 en el reintento");
    return false;
  }
  if (!parse_modpack(*answer.modpack, request.options, result)) return false;
  for (ModpackPack& pack : result.packs) {
    const auto kept = fetched.find(pack.pack_sha256);
    if (kept == fetched.end()) continue;
    pack.data = std::move(kept->second);
    fetched.erase(kept);
  }
  return fetch_modpack(request.options, result);
}

bool obtain_modpack(AuthRequest& request, const json& offer, HandshakeResult& result) {
  if (!parse_modpack(offer, request.options, result)) return false;
  return fetch_modpack(request.options, result) || retry_modpack(request, result);
}

}  // namespace

bool handshake_wait(const HandshakeOptions& options, std::uint32_t ms) {
  if (!options.sleep) return platform::wait_unless_stopped(std::chrono::milliseconds(ms));
  options.sleep(ms);
  return !platform::stop_requested();
}

bool do_handshake(const HandshakeOptions& options, HandshakeResult& result) {
  if (options.api_base_url.empty()) {
    platform::log_line("handshake: api_base_url vacío");
    return false;
  }
  if (options.mojang_bearer.empty()) {
    platform::log_line("handshake: mojang_bearer vacío");
    return false;
  }
  if (options.instance_id.empty()) {
    platform::log_line("handshake: instance_id vacío");
    return false;
  }
  std::optional<HttpClient> client;
  try {
    client.emplace(options.api_base_url, std::string(USER_AGENT));
  } catch (const std::exception& error) {
    platform::log_line(std::string("handshake: HttpClient ctor falló: ") + error.what());
    return false;
  }
  client->set_timeout_ms(CLIENT_TIMEOUT_MS);
  AuthRequest request{options, *client, auth_headers(options), {}};
  if (!auth_body(options, request.body)) return false;
  AuthAnswer answer;
  if (!auth_exchange(request, result, answer)) return false;
  if (answer.modpack) return obtain_modpack(request, *answer.modpack, result);
  return obtain_single_package(*client, options, answer, result);
}

}  // namespace qor::net
