// "--full": the production flow. Signs in, obtains and verifies the package
// (a single package, or a modpack whose packs are merged into one archive
// with the local one), kept in the instance's package cache and served from
// its file there, installs it in the store and serves it over the socket
// until asked to stop. A cached package or local merged archive
// that fails is dropped and everything fetched once more without the cache.
// The launcher follows along on standard output. A stop request at any phase
// ends the run with the orderly-stop status.
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/handshake_options.h"
#include "app/launcher_status.h"
#include "app/modpack_parts.h"
#include "app/modes.h"
#include "app/pending_max_ms.h"
#include "app/serve_loop.h"
#include "bundle/merge.h"
#include "bundle/package_cache.h"
#include "bundle/reader.h"
#include "bundle/store.h"
#include "platform/log.h"
#include "platform/stop.h"
#include "security/monitor.h"

namespace {

using qor::bundle::PackageCache;
using Readers = std::vector<std::unique_ptr<qor::bundle::Reader>>;

constexpr int EXIT_HANDSHAKE_FAILED = 7;
constexpr int EXIT_PACKAGE_UNUSABLE = 8;
constexpr int RETRY_WITHOUT_CACHE = -1;
// A stop request cut the opening short: nothing is blamed on the package,
// and the run ends as an orderly stop.
constexpr int STOPPED = -2;

enum class Attempt { first, retry };

// The single package opened under the session key, from its file in the
// cache or from memory. One that fails is discarded; when it was read from
// the cache, or its download went on from bytes left earlier, the first
// attempt asks for a retry that downloads it whole.
int open_single_package(Attempt attempt, PackageCache& cache, qor::net::HandshakeResult& result, Readers& readers) {
  auto reader = open_downloaded(cache, result.cache_path, result.bundle, result.session_key);
  if (reader != nullptr) {
    readers.push_back(std::move(reader));
    return 0;
  }
  if (qor::platform::stop_requested()) return STOPPED;
  cache.discard(result.cache_path);
  if ((result.from_cache || result.resumed) && attempt == Attempt::first) {
    qor::platform::log_line("el bundle de la cache local no paso la verificacion: se borra y se vuelve a descargar");
    return RETRY_WITHOUT_CACHE;
  }
  qor::platform::log_line("Reader.open_memory falló");
  return EXIT_PACKAGE_UNUSABLE;
}

// The merged archive once the merge wrote one: moved into place in the cache
// (the packs merged into it go), then opened from there, or from memory when
// the cache could not keep it.
int open_merged_archive(PackageCache& cache, qor::net::HandshakeResult& result, qor::bundle::PackageFile& archive,
                        Readers& readers) {
  emit_launcher_line("VIVIVADA_PHASE cache");
  cache.forget_archive();
  std::unique_ptr<qor::bundle::Reader> reader;
  if (cache.commit(archive, cache.archive_file())) {
    if (!archive.in_memory()) cache.keep_only_packs({});
    qor::Bytes bytes = archive.in_memory() ? archive.take_bytes() : qor::Bytes();
    reader = open_downloaded(cache, archive.path(), bytes, result.session_key);
  }
  if (reader == nullptr) {
    if (qor::platform::stop_requested()) return STOPPED;
    cache.discard(cache.archive_file());
    qor::platform::log_line("el modpack fusionado no pudo abrirse con el Reader");
    return EXIT_PACKAGE_UNUSABLE;
  }
  readers.push_back(std::move(reader));
  return 0;
}

// The downloaded packs merged with the local archive into a new archive
// file. When nothing changed the local archive is served as it is, and no
// file is made. A merge that fails with a local archive on the first attempt
// discards the archive and asks for a retry without the cache. The packs'
// readers go when the attempt ends.
int open_modpack(Attempt attempt, PackageCache& cache, qor::net::HandshakeResult& result, Readers& readers) {
  if (result.packs.empty()) {
    qor::platform::log_line("el modpack no trae ningun paquete");
    return EXIT_PACKAGE_UNUSABLE;
  }
  std::vector<qor::bundle::ModpackPart> parts;
  PackReaders pack_readers;
  if (const qor::net::ModpackPack* bad = open_modpack_parts(cache, result, parts, pack_readers)) {
    if (qor::platform::stop_requested()) return STOPPED;
    cache.discard(bad->path);  // the next start fetches it again
    qor::platform::log_line("Reader.open_memory falló para el paquete recién descargado " + bad->id);
    qor::platform::log_line("paquete recién descargado no pasó la verificación");
    return EXIT_PACKAGE_UNUSABLE;
  }
  std::vector<qor::bundle::PlannedMod> plan;
  qor::bundle::MergeOutcome outcome;
  qor::bundle::PackageFile archive;
  bool merged = qor::bundle::plan_merge(cache.archive(), parts, plan, outcome);
  if (merged && !outcome.unchanged) {
    archive = cache.stage_archive();
    merged = qor::bundle::write_merge(plan, result.session_key, archive, outcome);
  }
  if (!merged) {
    cache.discard(archive);
    if (qor::platform::stop_requested()) return STOPPED;
    if (attempt == Attempt::first && cache.archive() != nullptr) {
      qor::platform::log_line("merge_modpack falló con archivo local: descartando caché y reintentando");
      cache.discard(cache.archive_file());
      return RETRY_WITHOUT_CACHE;
    }
    qor::platform::log_line("merge_modpack falló");
    return EXIT_PACKAGE_UNUSABLE;
  }
  if (outcome.unchanged) {
    readers.push_back(cache.take_archive());
    return 0;
  }
  return open_merged_archive(cache, result, archive, readers);
}

// One handshake and the opening of what it delivered. Returns 0 with
// `readers` filled, RETRY_WITHOUT_CACHE when the first attempt's cached
// package or local merged archive failed, or the exit status. Only the first
// attempt reads the cache.
int run_attempt(Attempt attempt, qor::net::HandshakeOptions& options, PhaseHeartbeat& heartbeat, Readers& readers) {
  PackageCache& cache = *options.cache;
  options.use_cache = attempt == Attempt::first;
  // The session key is wiped with `result` however the attempt ends; the
  // readers keep only their derived keys.
  qor::net::HandshakeResult result;
  if (!qor::net::do_handshake(options, result)) {
    heartbeat.stop();
    if (!qor::platform::stop_requested()) qor::platform::log_line("handshake falló — abortando");
    return EXIT_HANDSHAKE_FAILED;
  }
  heartbeat.stop();
  emit_launcher_line("VIVIVADA_PHASE verify");
  heartbeat.start("verify");
  const int status = result.is_modpack ? open_modpack(attempt, cache, result, readers)
                                       : open_single_package(attempt, cache, result, readers);
  heartbeat.stop();
  if (status == RETRY_WITHOUT_CACHE) emit_launcher_line("VIVIVADA_PHASE cache-invalid");
  return status;
}

// The anti-cheat monitor beside the server. However serving ends, the stop is
// requested and the thread joined before the process exits, so that it never
// runs library code while exit() tears the libraries down. A serious finding
// ends the whole process from its thread.
class AnticheatMonitor {
 public:
  explicit AnticheatMonitor(const CliArgs& args) {
    qor::security::AntiCheatConfig config;
    config.api_base = args.api_base;
    config.bearer_token = args.mojang_bearer;
    config.interval = 5;
    config.kill_on_detection = true;
    thread_ = std::thread(qor::security::anticheat_main_loop, std::move(config));
  }
  ~AnticheatMonitor() {
    qor::platform::request_stop();
    thread_.join();
  }
  AnticheatMonitor(const AnticheatMonitor&) = delete;
  AnticheatMonitor& operator=(const AnticheatMonitor&) = delete;

 private:
  std::thread thread_;
};

// A stop requested before serving began ends the run as an orderly stop.
int stopped_before_serving() {
  qor::platform::log_line("--full: detenido antes de servir");
  return 0;
}

}  // namespace

int run_full_mode(const CliArgs& args) {
  if (args.mojang_bearer.empty()) {
    qor::platform::log_line("--full: falta --mojang-bearer <TOKEN>");
    return 6;
  }
  if (args.pipe_name.empty()) {
    qor::platform::log_line("--full: falta --pipe-name <NAME>");
    return 2;
  }
  PhaseHeartbeat heartbeat;
  PackageCache cache(args.instance_id);
  qor::net::HandshakeOptions options = handshake_options(args);
  options.cache = &cache;
  parse_pending_max_ms(std::getenv("QOR_VIVIVADA_PENDING_MAX_MS"), options.pending_max_ms);
  options.phase = [&heartbeat](std::string_view phase) { report_phase(heartbeat, phase); };
  options.progress = report_progress;

  Readers readers;
  int status = run_attempt(Attempt::first, options, heartbeat, readers);
  if (status == RETRY_WITHOUT_CACHE && !qor::platform::stop_requested()) {
    status = run_attempt(Attempt::retry, options, heartbeat, readers);
  }
  if (qor::platform::stop_requested()) return stopped_before_serving();
  if (status != 0) return status;

  qor::bundle::BundleStore::instance().replace_readers(std::move(readers));
  const AnticheatMonitor monitor(args);
  return run_serve_loop(args.pipe_name, ReadyLine::announce);
}
