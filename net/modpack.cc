#include "net/modpack.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bundle/format.h"
#include "crypto/hash.h"
#include "net/backend_client.h"
#include "net/backend_url.h"
#include "net/json_number.h"
#include "net/package_download.h"
#include "platform/ascii.h"
#include "platform/log.h"

namespace qor::net {

namespace {

using nlohmann::json;

constexpr int ATTEMPTS = 3;
constexpr std::uint32_t WAIT_STEP_MS = 1000;  // the wait after attempt n is n times this
constexpr std::size_t PACK_SHA256_CHARS = 64;
// A pack held in memory is reserved at its announced size so that it is held
// once, without reallocations; a size beyond this is not trusted that far.
constexpr std::uint64_t MAX_BODY_RESERVE = std::uint64_t{1} << 30;

// What the download workers share while fetch_modpack runs.
struct DownloadState {
  std::vector<std::size_t> queue;  // indices into packs, in packs order
  std::uint64_t total = 0;         // sum of the queued pack_size values
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> done{0};
  std::mutex report_mutex;
  ProgressThrottle throttle;  // guarded by report_mutex
};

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
  pack.pack_sha256 = platform::to_lower_ascii(mod.at("pack_sha256").get<std::string>());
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

// The pack identities held by the local merged archive, which the cache
// opens and keeps; an archive that does not verify is discarded. Without the
// cache the archive is neither read nor used.
std::unordered_set<std::string> read_local_archive(const HandshakeOptions& options, HandshakeResult& result) {
  std::unordered_set<std::string> held;
  bundle::PackageCache* cache = options.cache;
  if (cache == nullptr) return held;
  if (!options.use_cache || !cache->exists(cache->archive_file())) {
    cache->forget_archive();
    return held;
  }
  if (options.phase) options.phase("cache-read");
  if (cache->load_archive(result.session_key) != bundle::PackageCache::Archive::verified) {
    if (options.phase) options.phase("cache-invalid");
    return held;
  }
  for (const bundle::Mod& mod : cache->archive()->manifest().mods) {
    if (!mod.pack_sha256.empty()) held.insert(mod.pack_sha256);
  }
  return held;
}

using Report = ProgressThrottle::Report;

// Publishes (min(done, total), total) under the report mutex; a throttled
// report only when the last one is more than about a second old.
void publish(const HandshakeOptions& options, DownloadState& state, Report when) {
  if (!options.progress) return;
  const std::lock_guard lock(state.report_mutex);
  if (!state.throttle.let_through(when)) return;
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

// The checks of one pack as fetched; false with one log line naming the
// pack. A pack that came short keeps its bytes for the next attempt to
// continue; one whose bytes are wrong is dropped, to come whole next time.
bool check_pack(const ModpackPack& pack, const HttpResponse& response, int attempt, bundle::PackageFile& file) {
  const std::string n = std::to_string(attempt);
  if (!fetched_body(response)) {
    platform::log_line("handshake: modpack: " + pack.id + " HTTP " + std::to_string(response.status) + " (intento " +
                       n + ")");
    return false;
  }
  if (file.size() != pack.pack_size) {
    platform::log_line("handshake: modpack: " + pack.id + " incompleto: " + std::to_string(file.size()) + " de " +
                       std::to_string(pack.pack_size));
    return false;
  }
  if (!starts_with_magic(file)) {
    platform::log_line("handshake: modpack: " + pack.id + " no tiene magic QORMODPKG");
    file.clear();
    return false;
  }
  crypto::Digest digest{};
  if (!file.digest(digest) || crypto::to_hex(digest) != pack.pack_sha256) {
    platform::log_line("handshake: modpack: " + pack.id + " no coincide con el SHA-256 anunciado — descartado");
    file.clear();
    return false;
  }
  return true;
}

// One attempt, continuing what `file` holds; `credit` brings the shared
// progress up to the bytes held. A whole part left by an earlier attempt or
// run needs no request, only the checks.
bool download_attempt(const HandshakeOptions& options, const ModpackPack& pack, int attempt,
                      bundle::PackageFile& file, const std::function<void()>& credit,
                      const std::function<void()>& report) {
  HttpResponse response;
  if (file.size() == pack.pack_size) {
    response.status = 200;
  } else {
    HttpClient client = make_backend_client(options.api_base_url);
    client.set_progress([&credit, &report](std::uint64_t, std::uint64_t) {
      credit();
      report();
    });
    if (!fetch_package(client, pack.url, pack.pack_size, file, response)) {
      platform::log_line("handshake: modpack: error de red bajando " + pack.id + " (intento " +
                         std::to_string(attempt) + ")");
      return false;
    }
  }
  credit();
  return check_pack(pack, response, attempt, file);
}

// Where the pack goes: its part file in the cache, or memory.
bundle::PackageFile stage_pack(const HandshakeOptions& options, const ModpackPack& pack) {
  bundle::PackageFile file =
      options.cache == nullptr
          ? bundle::PackageFile(bundle::Hash::sha256)
          : options.cache->stage_download(options.cache->pack_file(pack.pack_sha256), bundle::Resume::yes,
                                          bundle::Hash::sha256);
  file.reserve(std::min(pack.pack_size, MAX_BODY_RESERVE));
  return file;
}

// The checked pack moved into place, or kept in memory.
bool keep_pack(const HandshakeOptions& options, bundle::PackageFile& file, ModpackPack& pack) {
  if (options.cache != nullptr && !options.cache->commit(file, options.cache->pack_file(pack.pack_sha256))) {
    return false;
  }
  if (file.in_memory()) {
    pack.data = file.take_bytes();
  } else {
    pack.path = file.path();
  }
  return true;
}

}  // namespace

bool parse_modpack(std::string_view offer, const HandshakeOptions& options, HandshakeResult& result) {
  try {
    const json modpack = json::parse(offer);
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
  bundle::PackageFile file = stage_pack(options, pack);
  std::uint64_t credited = 0;  // the bytes of this pack that `done` counts
  const std::function<void()> credit = [&file, &done, &credited] {
    const std::uint64_t held = file.size();
    if (held >= credited) {
      done.fetch_add(held - credited);
    } else {
      done.fetch_sub(credited - held);
    }
    credited = held;
  };
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    credit();
    try {
      if (download_attempt(options, pack, attempt, file, credit, report)) return keep_pack(options, file, pack);
    } catch (const std::exception& error) {
      platform::log_line("handshake: modpack: excepcion bajando " + pack.id + ": " + error.what());
    }
    credit();  // dropped bytes no longer count as progress; kept ones still do
    if (!handshake_wait(options, WAIT_STEP_MS * static_cast<std::uint32_t>(attempt))) return false;
  }
  return false;
}

bool fetch_modpack(const HandshakeOptions& options, HandshakeResult& result) {
  const std::unordered_set<std::string> held = read_local_archive(options, result);
  DownloadState state;
  std::vector<std::string> wanted;  // the packs whose files the cache keeps
  for (std::size_t i = 0; i < result.packs.size(); ++i) {
    ModpackPack& pack = result.packs[i];
    pack.in_archive = held.contains(pack.pack_sha256);
    if (pack.in_archive) continue;
    wanted.push_back(pack.pack_sha256);
    if (!pack.data.empty() || !pack.path.empty()) continue;
    state.queue.push_back(i);
    state.total += pack.pack_size;
  }
  if (options.cache != nullptr) options.cache->keep_only_packs(wanted);
  if (!state.queue.empty() && !download_queue(options, result.packs, state)) return false;
  result.is_modpack = true;
  return true;
}

}  // namespace qor::net
