#include "net/handshake.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bundle/format.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "net/auth_answer.h"
#include "net/backend_client.h"
#include "net/backend_url.h"
#include "net/ca_bundle.h"
#include "net/json_number.h"
#include "net/modpack.h"
#include "net/package_download.h"
#include "platform/json_nesting.h"
#include "platform/log.h"
#include "platform/stop.h"

namespace qor::net {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view AUTH_PATH = "/api/vivivada/auth";
constexpr std::uint32_t FIRST_WAIT_MS = 5000;
constexpr std::uint32_t MIN_WAIT_MS = 1000;
constexpr std::uint32_t MAX_WAIT_MS = 15000;
constexpr int TOLERATED_FAILURES = 6;
constexpr std::size_t ERROR_EXCERPT_BYTES = 256;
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
  // Without a trust store no request can succeed: say so once, and where it was looked for.
  if (!system_trust_store().found()) {
    platform::log_line(system_no_trust_store_line());
    return false;
  }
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

// Forwards the progress of the package held so far to the caller about once
// per second, plus every report that reaches the total.
void install_throttled_progress(HttpClient& client, const HandshakeOptions& options, std::uint64_t announced_size,
                                const bundle::PackageFile& file) {
  using Report = ProgressThrottle::Report;
  client.set_progress([&options, &file, announced_size, throttle = ProgressThrottle()](
                          std::uint64_t, std::uint64_t expected) mutable {
    const std::uint64_t total = announced_size != 0 ? announced_size : expected;
    const std::uint64_t held = file.size();
    if (throttle.let_through(total > 0 && held >= total ? Report::always : Report::throttled)) {
      options.progress(held, total);
    }
  });
}

// The checks of a finished single package. A short one keeps its bytes for
// the next attempt to continue; one that does not start like a package is
// dropped.
bool check_bundle(const HttpResponse& response, const AuthAnswer& answer, const HandshakeOptions& options,
                  bundle::PackageFile& file) {
  if (!fetched_body(response)) {
    platform::log_line("handshake: bundle HTTP " + std::to_string(response.status));
    return false;
  }
  const std::uint64_t length = file.size();
  if (answer.bundle_size != 0 && answer.bundle_size != length) {
    platform::log_line("handshake: bundle incompleto: " + std::to_string(length) + " de " +
                       std::to_string(answer.bundle_size) + " bytes");
    return false;
  }
  if (options.progress) options.progress(length, length);
  if (!starts_with_magic(file)) {
    platform::log_line("handshake: bundle bajado NO tiene magic QORMODPKG (size=" + std::to_string(length) + ")");
    if (options.cache != nullptr) options.cache->discard(file);
    return false;
  }
  return true;
}

// Streams the package into its part file in the cache (or memory),
// continuing a part that an earlier run left when the cache may be used,
// checks it and moves it into place.
bool download_bundle(HttpClient& client, const HandshakeOptions& options, const std::string& path,
                     const AuthAnswer& answer, HandshakeResult& result) {
  report_phase(options, "download");
  const bundle::Resume resume = options.use_cache ? bundle::Resume::yes : bundle::Resume::no;
  bundle::PackageFile file = options.cache != nullptr
                                 ? options.cache->stage_download(result.cache_path, resume, bundle::Hash::none)
                                 : bundle::PackageFile();
  file.reserve(std::min(answer.bundle_size, bundle::MAX_PACKAGE_BYTES));
  if (options.progress) install_throttled_progress(client, options, answer.bundle_size, file);
  HttpResponse response;
  const bool fetched = fetch_package(client, path, answer.bundle_size, file, response);
  client.set_progress({});
  if (!fetched) {
    platform::log_line("handshake: GET bundle network error");
    return false;
  }
  result.resumed = response.status == 206;
  if (!check_bundle(response, answer, options, file)) return false;
  report_phase(options, "cache");
  if (options.cache != nullptr && !options.cache->commit(file, result.cache_path)) return false;
  if (file.in_memory()) result.bundle = file.take_bytes();
  return true;
}

// The single package: from the cache when allowed and plausible, else
// downloaded, checked and moved into the cache (also when the cache was not
// to be read, so the next start finds it). The cache keeps nothing of other
// packages.
bool obtain_single_package(HttpClient& client, const HandshakeOptions& options, const AuthAnswer& answer,
                           HandshakeResult& result) {
  bundle::PackageCache* cache = options.cache;
  const bundle::Resume resume = options.use_cache ? bundle::Resume::yes : bundle::Resume::no;
  result.cache_path = cache != nullptr ? cache->bundle_file(answer.bundle_etag) : std::filesystem::path();
  result.from_cache = false;
  if (cache != nullptr) cache->keep_only_bundle(answer.bundle_etag, resume);
  if (options.use_cache && cache != nullptr) {
    if (cache->exists(result.cache_path)) report_phase(options, "cache-read");
    if (cache->holds_package(result.cache_path, answer.bundle_size)) {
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
  return download_bundle(client, options, path, answer, result);
}

// The one full retry after a failed modpack download: a new sign-in (up to
// three tries, 3 s apart), a new offer, and the download resumed with the
// packs already fetched, recognised by pack_sha256 (unfinished ones go on
// from their part files).
bool retry_modpack(AuthRequest& request, HandshakeResult& result) {
  if (platform::stop_requested()) return false;
  platform::log_line("handshake: modpack: fallo bajando paquetes — reintentando el handshake completo UNA vez "
                     "(posible session perdida)");
  std::unordered_map<std::string, ModpackPack> fetched;
  for (ModpackPack& pack : result.packs) {
    if (!pack.data.empty() || !pack.path.empty()) fetched.emplace(pack.pack_sha256, std::move(pack));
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
    pack.data = std::move(kept->second.data);
    pack.path = std::move(kept->second.path);
    fetched.erase(kept);
  }
  return fetch_modpack(request.options, result);
}

bool obtain_modpack(AuthRequest& request, std::string_view offer, HandshakeResult& result) {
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
    client.emplace(make_backend_client(options.api_base_url));
  } catch (const std::exception& error) {
    platform::log_line(std::string("handshake: HttpClient ctor falló: ") + error.what());
    return false;
  }
  AuthRequest request{options, *client, auth_headers(options), {}};
  if (!auth_body(options, request.body)) return false;
  AuthAnswer answer;
  if (!auth_exchange(request, result, answer)) return false;
  if (answer.modpack) return obtain_modpack(request, *answer.modpack, result);
  return obtain_single_package(*client, options, answer, result);
}

}  // namespace qor::net
