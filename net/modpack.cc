#include "net/modpack.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bundle/format.h"
#include "crypto/hash.h"
#include "net/backend_url.h"
#include "net/bundle_cache.h"
#include "net/json_number.h"
#include "platform/log.h"

namespace qor::net {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::string_view USER_AGENT = "RozididiRiverazuz/0.1.0";
constexpr std::uint32_t CLIENT_TIMEOUT_MS = 45000;
constexpr int ATTEMPTS = 3;
constexpr std::uint32_t WAIT_STEP_MS = 1000;  // the wait after attempt n is n times this
constexpr std::size_t PACK_SHA256_CHARS = 64;
constexpr auto PROGRESS_INTERVAL = std::chrono::nanoseconds(999'999'999);
// A pack's body is reserved at its announced size so that it is held once,
// without reallocations; a size beyond this is not trusted that far.
constexpr std::uint64_t MAX_BODY_RESERVE = std::uint64_t{1} << 30;
constexpr std::string_view ARCHIVE_NAME = "modpack.qormodpkg";

// What the download workers share while fetch_modpack runs.
struct DownloadState {
  std::vector<std::size_t> queue;  // indices into packs, in packs order
  std::uint64_t total = 0;         // sum of the queued pack_size values
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> done{0};
  std::mutex report_mutex;
  Clock::time_point last_report;  // guarded by report_mutex
};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_lower_hex_digest(std::string_view text) {
  return text.size() == PACK_SHA256_CHARS && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// One mod object of the offer; false (logged) for values the JSON types
// allow but a pack cannot have. Throws the library's error for the rest.
bool parse_pack(const json& mod, const HandshakeOptions& options, ModpackPack& pack) {
  pack.id = mod.at("id").get<std::string>();
  pack.name = mod.value("name", std::string());
  pack.version = mod.value("version", std::string());
  pack.file = mod.value("file", std::string());
  pack.sha256 = mod.value("sha256", std::string());
  pack.pack_sha256 = lower_ascii(mod.at("pack_sha256").get<std::string>());
  pack.size = mod.contains("size") ? json_unsigned<std::uint64_t>(mod["size"]) : 0;
  pack.pack_size = json_unsigned<std::uint64_t>(mod.at("pack_size"));
  const std::string url = mod.at("url").get<std::string>();
  if (!is_lower_hex_digest(pack.pack_sha256)) {
    platform::log_line("handshake: modpack: pack_sha256 invalido para " + pack.id);
    return false;
  }
  if (pack.pack_size == 0) {
    platform::log_line("handshake: modpack: pack_size 0 para " + pack.id);
    return false;
  }
  switch (to_backend_path(options.api_base_url, url, pack.url)) {
    case BackendUrl::ok:
      return true;
    case BackendUrl::other_host:
      platform::log_line("handshake: modpack: url apunta a host distinto del base — rechazada (" + pack.id + ")");
      return false;
    case BackendUrl::invalid:
      platform::log_line("handshake: modpack: url invalida para " + pack.id);
      return false;
  }
  return false;
}

// Empty when there is no cache root, or when a folder of the cache is a link
// or not this user's: the modpack then works without the cache.
fs::path instance_dir(const HandshakeOptions& options) {
  const fs::path root = vivivada_cache_root();
  if (root.empty()) return {};
  fs::path dir = root / sanitize_component(options.instance_id);
  return instance_dir_usable(dir, CreateDirs::no) ? dir : fs::path();
}

// The pack identities held by the local merged archive, which is opened into
// result.modpack_reader; an archive that does not verify is discarded.
std::unordered_set<std::string> read_local_archive(const HandshakeOptions& options, HandshakeResult& result) {
  std::unordered_set<std::string> held;
  std::error_code ec;
  if (!options.use_cache || result.modpack_path.empty() || !fs::exists(result.modpack_path, ec)) return held;
  if (options.phase) options.phase("cache-read");
  Bytes bytes;
  auto reader = std::make_unique<bundle::Reader>();
  if (!load_cached_bundle(result.modpack_path, 0, bytes) || !reader->open_memory(std::move(bytes), result.session_key)) {
    platform::log_line("handshake: el .qormodpkg local no verifica con la key actual — se descarta y se baja de nuevo");
    if (options.phase) options.phase("cache-invalid");
    discard_cached_bundle(result.modpack_path);
    return held;
  }
  for (const bundle::Mod& mod : reader->manifest().mods) {
    if (!mod.pack_sha256.empty()) held.insert(mod.pack_sha256);
  }
  result.modpack_reader = std::move(reader);
  return held;
}

enum class Report { always, throttled };

// Publishes (min(done, total), total) under the report mutex; a throttled
// report only when the last one is more than about a second old.
void publish(const HandshakeOptions& options, DownloadState& state, Report when) {
  if (!options.progress) return;
  const std::lock_guard lock(state.report_mutex);
  const Clock::time_point now = Clock::now();
  if (when == Report::throttled && now - state.last_report <= PROGRESS_INTERVAL) return;
  state.last_report = now;
  options.progress(std::min(state.done.load(), state.total), state.total);
}

void download_worker(const HandshakeOptions& options, std::vector<ModpackPack>& packs, DownloadState& state) {
  const std::function<void()> report = [&options, &state] { publish(options, state, Report::throttled); };
  while (!state.failed.load()) {
    const std::size_t position = state.next.fetch_add(1);
    if (position >= state.queue.size()) return;
    if (!download_pack(options, packs[state.queue[position]], state.done, report)) {
      state.failed.exchange(true);
      return;
    }
  }
}

// Downloads every queued pack on W workers, W = min(queue length,
// max_parallel_downloads) and at least 1; each queued pack is claimed by
// exactly one worker. A failure stops further claims; downloads under way
// run to their end.
bool download_queue(const HandshakeOptions& options, std::vector<ModpackPack>& packs, DownloadState& state) {
  if (options.phase) options.phase("download");
  state.last_report = Clock::now() - std::chrono::seconds(10);
  publish(options, state, Report::always);
  const std::size_t workers =
      std::max<std::size_t>(1, std::min<std::size_t>(state.queue.size(), options.max_parallel_downloads));
  {  // the workers are joined when this block ends
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([&options, &packs, &state] { download_worker(options, packs, state); });
    }
  }
  if (state.failed.load()) {
    platform::log_line("handshake: no se pudieron bajar todos los paquetes del modpack");
    return false;
  }
  publish(options, state, Report::always);
  return true;
}

// An older single package or a temporary file; a bare ".tmp" names neither.
bool is_leftover(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with("bundle-") || (name.size() > 4 && name.ends_with(".tmp"));
}

// Once the modpack is complete, the instance's older single packages, its
// leftover temporary files and the old per-pack directory are dead weight.
// Errors are ignored: this is only tidying.
void tidy_instance_dir(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::remove_all(dir / "packs", ec);
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) && is_leftover(it->path())) fs::remove(it->path(), ignored);
  }
}

// The checks of one pack answer; false with one log line naming the pack.
bool check_pack(const ModpackPack& pack, const HttpResponse& response, int attempt) {
  const std::string n = std::to_string(attempt);
  if (response.status != 200) {
    platform::log_line("handshake: modpack: " + pack.id + " HTTP " + std::to_string(response.status) + " (intento " +
                       n + ")");
    return false;
  }
  if (response.body.size() != pack.pack_size) {
    platform::log_line("handshake: modpack: " + pack.id + " incompleto: " + std::to_string(response.body.size()) +
                       " de " + std::to_string(pack.pack_size));
    return false;
  }
  if (!bundle::looks_like_package(response.body)) {
    platform::log_line("handshake: modpack: " + pack.id + " no tiene magic QORMODPKG");
    return false;
  }
  crypto::Digest digest{};
  if (!crypto::sha256(response.body, digest) || crypto::to_hex(digest) != lower_ascii(pack.pack_sha256)) {
    platform::log_line("handshake: modpack: " + pack.id + " no coincide con el SHA-256 anunciado — descartado");
    return false;
  }
  return true;
}

// One attempt; `credited` receives the bytes it added to `done`.
bool download_attempt(const HandshakeOptions& options, ModpackPack& pack, int attempt,
                      std::atomic<std::uint64_t>& done, const std::function<void()>& report,
                      std::uint64_t& credited) {
  HttpClient client(options.api_base_url, std::string(USER_AGENT));
  client.set_timeout_ms(CLIENT_TIMEOUT_MS);
  client.set_limits({.deadline_ms = 0, .max_body_bytes = pack.pack_size});
  client.set_progress([&done, &report, &credited](std::uint64_t received, std::uint64_t) {
    if (received > credited) {
      done.fetch_add(received - credited);
      credited = received;
    }
    report();
  });
  HttpResponse response;
  if (pack.pack_size <= MAX_BODY_RESERVE) response.body.reserve(pack.pack_size);
  const HttpHeader accept[] = {{"Accept", "application/octet-stream"}};
  if (!client.do_request("GET", pack.url, accept, {}, response)) {
    platform::log_line("handshake: modpack: error de red bajando " + pack.id + " (intento " +
                       std::to_string(attempt) + ")");
    return false;
  }
  if (!check_pack(pack, response, attempt)) return false;
  pack.data = std::move(response.body);
  return true;
}

}  // namespace

bool parse_modpack(const json& modpack, const HandshakeOptions& options, HandshakeResult& result) {
  try {
    result.modpack_id = modpack.value("modpack_id", std::string());
    for (const json& mod : modpack.at("mods")) {
      ModpackPack pack;
      if (!parse_pack(mod, options, pack)) return false;
      result.packs.push_back(std::move(pack));
    }
  } catch (const json::exception& error) {
    platform::log_line(std::string("handshake: parseando modpack: ") + error.what());
    return false;
  }
  return true;
}

bool download_pack(const HandshakeOptions& options, ModpackPack& pack, std::atomic<std::uint64_t>& done,
                   const std::function<void()>& report) {
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    std::uint64_t credited = 0;
    try {
      if (download_attempt(options, pack, attempt, done, report, credited)) return true;
    } catch (const std::exception& error) {
      platform::log_line("handshake: modpack: excepcion bajando " + pack.id + ": " + error.what());
    }
    done.fetch_sub(credited);  // a failed attempt's bytes no longer count as progress
    if (!handshake_wait(options, WAIT_STEP_MS * static_cast<std::uint32_t>(attempt))) return false;
  }
  return false;
}

bool fetch_modpack(const HandshakeOptions& options, HandshakeResult& result) {
  const fs::path dir = instance_dir(options);
  result.modpack_path = dir.empty() ? fs::path() : dir / ARCHIVE_NAME;
  result.modpack_reader.reset();
  const std::unordered_set<std::string> held = read_local_archive(options, result);
  DownloadState state;
  for (std::size_t i = 0; i < result.packs.size(); ++i) {
    ModpackPack& pack = result.packs[i];
    pack.in_archive = held.contains(pack.pack_sha256);
    if (pack.in_archive || !pack.data.empty()) continue;
    state.queue.push_back(i);
    state.total += pack.pack_size;
  }
  if (!state.queue.empty() && !download_queue(options, result.packs, state)) return false;
  tidy_instance_dir(dir);
  result.is_modpack = true;
  return true;
}

}  // namespace qor::net
