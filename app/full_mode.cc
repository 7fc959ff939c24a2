// "--full": the production flow. Signs in, obtains and verifies the package
// (a cached copy that fails verification is dropped and fetched once more
// without the cache), installs it in the store and serves it over the socket
// until asked to stop. The launcher follows along on standard output.
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/handshake_options.h"
#include "app/launcher_status.h"
#include "app/modes.h"
#include "app/pending_max_ms.h"
#include "app/serve_loop.h"
#include "bundle/reader.h"
#include "bundle/store.h"
#include "crypto/keys.h"
#include "net/bundle_cache.h"
#include "platform/log.h"

namespace {

using Readers = std::vector<std::unique_ptr<qor::bundle::Reader>>;

constexpr int EXIT_HANDSHAKE_FAILED = 7;
constexpr int EXIT_PACKAGE_UNUSABLE = 8;
constexpr int RETRY_WITHOUT_CACHE = -1;

enum class Attempt { first, retry };

// Wipes the session key however the attempt ends; the readers keep only
// their derived keys.
struct SessionKeyWipe {
  qor::net::HandshakeResult& result;
  ~SessionKeyWipe() { qor::crypto::wipe(result.session_key); }
};

// One handshake and the opening of its package. Returns 0 with `readers`
// filled, RETRY_WITHOUT_CACHE when the first attempt's cached package failed
// verification, or the exit status. Only the first attempt reads the cache.
int run_attempt(Attempt attempt, qor::net::HandshakeOptions& options, PhaseHeartbeat& heartbeat, Readers& readers) {
  options.use_cache = attempt == Attempt::first;
  qor::net::HandshakeResult result;
  SessionKeyWipe wipe{result};
  if (!qor::net::do_handshake(options, result)) {
    heartbeat.stop();
    qor::platform::log_line("handshake falló — abortando");
    return EXIT_HANDSHAKE_FAILED;
  }
  heartbeat.stop();
  emit_launcher_line("VIVIVADA_PHASE verify");
  heartbeat.start("verify");
  // A modpack result (several packs merged into one archive) joins here with
  // the modpack download; until then the handshake never returns one.
  auto reader = std::make_unique<qor::bundle::Reader>();
  if (reader->open_memory(std::move(result.bundle), result.session_key)) {
    heartbeat.stop();
    readers.push_back(std::move(reader));
    return 0;
  }
  heartbeat.stop();
  qor::net::discard_cached_bundle(result.cache_path);
  if (result.from_cache && attempt == Attempt::first) {
    qor::platform::log_line("el bundle de la cache local no paso la verificacion: se borra y se vuelve a descargar");
    emit_launcher_line("VIVIVADA_PHASE cache-invalid");
    return RETRY_WITHOUT_CACHE;
  }
  qor::platform::log_line("Reader.open_memory falló");
  return EXIT_PACKAGE_UNUSABLE;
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
  qor::net::HandshakeOptions options = handshake_options(args);
  parse_pending_max_ms(std::getenv("QOR_VIVIVADA_PENDING_MAX_MS"), options.pending_max_ms);
  options.phase = [&heartbeat](std::string_view phase) { report_phase(heartbeat, phase); };
  options.progress = report_progress;

  Readers readers;
  int status = run_attempt(Attempt::first, options, heartbeat, readers);
  if (status == RETRY_WITHOUT_CACHE) status = run_attempt(Attempt::retry, options, heartbeat, readers);
  if (status != 0) return status;

  qor::bundle::BundleStore::instance().replace_readers(std::move(readers));
  // The anti-cheat monitor starts here once it is part of the build.
  return run_serve_loop(args.pipe_name, ReadyLine::announce);
}
