/*
 * Drives the anti-cheat loop. Each pass may refresh the signature database from the backend, looks
 * for the game process until it is found, gathers findings from the machine and game probes,
 * reports each new one and says whether any was serious. run() alternates passes with pauses until
 * a stop is requested. A serious pass leads to react(), which kills the game and ends the process
 * without returning. Every outside effect goes through the seams, so tests can replace the probes,
 * the lookup, the sleep and the backend.
 */
#include "security/monitor.h"

#include <signal.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/stop.h"
#include "security/probes.h"

namespace qor::security {

namespace {

constexpr std::uint64_t REFRESH_EVERY = 12;  // passes between signature downloads
constexpr std::chrono::milliseconds REACTION_DELAY{250};
constexpr unsigned EXIT_ON_DETECTION = 0xDEADC0DE;  // the parent sees its low byte, 222

// The wait's outcome is dropped because run() checks the stop flag itself before the next pass.
void sleep_unless_stopped(std::chrono::milliseconds duration) { (void)platform::wait_unless_stopped(duration); }

// The configured interval in milliseconds, saturated instead of overflowing.
std::chrono::milliseconds interval_ms(std::int64_t seconds) {
  // The largest second count whose milliseconds still fit in the type; an interval of INT64_MAX
  // seconds is cut to it, so the implicit multiplication by 1000 cannot overflow.
  constexpr std::int64_t MAX_SECONDS = std::chrono::milliseconds::max().count() / 1000;
  return std::chrono::seconds(seconds < MAX_SECONDS ? seconds : MAX_SECONDS);
}

}  // namespace

MonitorSeams platform_seams(std::unique_ptr<MonitorBackend> backend) {
  MonitorSeams seams;
  seams.backend = std::move(backend);
  seams.find_game_process = find_game_process;
  seams.machine_probes = {scan_machine};
  seams.game_probes = {scan_jvm_handles, scan_jvm_modules, scan_jvm_threads};
  seams.sleep = sleep_unless_stopped;
  return seams;
}

Monitor::Monitor(AntiCheatConfig config, MonitorSeams seams)
    : config_(std::move(config)), seams_(std::move(seams)), db_(builtin_signature_db()) {}

bool Monitor::run_iteration() {
  ++iteration_;
  // Passes 1, 12, 24, 36 and so on refresh; for example, pass 13 does not.
  if (iteration_ == 1 || iteration_ % REFRESH_EVERY == 0) refresh_signatures();
  // Once found, the pid is kept for all later passes and is never looked up again, even if that
  // process ends.
  if (game_pid_ == 0) game_pid_ = seams_.find_game_process();
  bool serious = false;
  for (const Detection& finding : collect_findings()) {
    handle(finding);
    // The loop never stops early and only ORs in each result, so every finding of the pass is
    // reported before the caller reacts.
    serious = serious || is_serious(finding);
  }
  return serious;
}

void Monitor::pause() {
  if (config_.interval > 0) seams_.sleep(interval_ms(config_.interval));
}

void Monitor::react() {
  seams_.sleep(REACTION_DELAY);
  // A last lookup, so that a game that appeared after the pass is still killed.
  if (game_pid_ == 0) game_pid_ = seams_.find_game_process();
  // kill() reads 0 and negative ids as process groups: only a real id is signalled.
  if (game_pid_ != 0 && game_pid_ <= INT_MAX) ::kill(static_cast<pid_t>(game_pid_), SIGKILL);
  // _Exit skips destructors and atexit handlers; the status is truncated by the system, so the
  // parent sees 222.
  std::_Exit(static_cast<int>(EXIT_ON_DETECTION));
}

void Monitor::run() {
  while (!platform::stop_requested()) {
    if (run_iteration()) react();
    pause();
  }
}

void Monitor::refresh_signatures() {
  if (!seams_.backend) return;
  Bytes body;
  // The reported ids are forgotten only when both the download and the parse succeed, so a new
  // list lets the same ids be reported again; a failed refresh keeps the current database and the
  // set.
  if (seams_.backend->fetch_signatures(body) && db_.load_from_json(body)) reported_ids_.clear();
}

std::vector<Detection> Monitor::collect_findings() const {
  std::vector<Detection> findings;
  const auto add = [&findings](std::vector<Detection> more) {
    for (auto& finding : more) findings.push_back(std::move(finding));
  };
  for (const auto& probe : seams_.machine_probes) add(probe(db_));
  if (game_pid_ != 0) {
    for (const auto& probe : seams_.game_probes) add(probe(game_pid_, db_));
  }
  return findings;
}

void Monitor::handle(const Detection& finding) {
  // insert().second is true only for a key not yet in the set, so a finding counts as reported
  // before the post runs; a finding without an id is keyed by kind name and subject, for example
  // "jvm_thread_inject:S".
  const bool is_new = finding.signature_id != 0
      ? reported_ids_.insert(finding.signature_id).second
      : reported_keys_.insert(std::string(detection_type_name(finding.type)) + ":" + finding.subject).second;
  // Without a backend, findings are still recorded in the sets; they are just not sent.
  if (is_new && seams_.backend) seams_.backend->post_report(report_document(finding, config_.report_uuid));
}

void anticheat_main_loop(AntiCheatConfig config) {
  auto backend = make_http_monitor_backend(config.api_base, config.bearer_token);
  Monitor(std::move(config), platform_seams(std::move(backend))).run();
}

bool Monitor::is_serious(const Detection& finding) const {
  // A finding without an id is never serious, whatever its severity; with the reaction disabled,
  // nothing is.
  return config_.kill_on_detection && finding.severity >= 5 && finding.signature_id != 0;
}

}  // namespace qor::security
