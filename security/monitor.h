// The anti-cheat monitor: one thread of the production mode that keeps the
// signature database current, runs the probes, reports each new finding to
// the backend and, on a serious finding, kills the game and ends the process.
// It ends when the process is asked to stop (qor::platform::request_stop), so
// that its owner can join it. A Monitor is owned and used by that one thread;
// it shares nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "security/detection.h"
#include "security/monitor_backend.h"
#include "security/signature_db.h"

namespace qor::security {

struct AntiCheatConfig {
  std::string api_base;       // HTTPS base URL of the backend
  std::string report_uuid;    // sent as "uuid" in every report; the production flow leaves it empty
  std::string bearer_token;   // reports carry "Authorization: Bearer " + token
  std::int64_t interval = 5;  // seconds of pause after each iteration; 0 or less: none
  bool kill_on_detection = true;
};

using MachineProbe = std::function<std::vector<Detection>(const SignatureDb&)>;
using GameProbe = std::function<std::vector<Detection>(std::uint32_t game_pid, const SignatureDb&)>;

// Everything the monitor uses outside its own state; every member but
// `backend` must be set.
struct MonitorSeams {
  std::unique_ptr<MonitorBackend> backend;           // none: no downloads and no reports
  std::function<std::uint32_t()> find_game_process;  // 0 while the game is not found
  std::vector<MachineProbe> machine_probes;          // run every iteration
  std::vector<GameProbe> game_probes;                // run once the game's process is known
  // A blocking wait of the whole duration, resumed after a signal, that a
  // stop request ends early.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// This platform's probes, game lookup and sleep, with `backend`.
MonitorSeams platform_seams(std::unique_ptr<MonitorBackend> backend);

class Monitor {
 public:
  // Starts from the built-in signature list, nothing reported, the game unknown.
  Monitor(AntiCheatConfig config, MonitorSeams seams);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // One pass: refreshes the signatures on the 1st and every 12th pass, looks
  // for the game while it is unknown, runs the probes and reports each finding
  // not reported before (by id; by kind and subject for findings without an
  // id). A successful refresh forgets the reported ids. Returns true when a
  // finding was serious (reaction enabled, severity 5 or more, an id), after
  // every finding of the pass has been handled.
  bool run_iteration();

  // The pause between passes: the configured interval, none when it is 0 or less.
  void pause();

  // Waits 250 ms, kills the game's process when it is known and ends this
  // process at once with status 0xDEADC0DE (the parent sees 222): no
  // destructors, no flushing.
  [[noreturn]] void react();

  // Passes and pauses until a serious finding, then the reaction; returns
  // once a stop is requested.
  void run();

 private:
  void refresh_signatures();
  std::vector<Detection> collect_findings() const;
  void handle(const Detection& finding);
  bool is_serious(const Detection& finding) const;

  AntiCheatConfig config_;
  MonitorSeams seams_;
  SignatureDb db_;
  std::uint64_t iteration_ = 0;
  std::uint32_t game_pid_ = 0;  // 0 while unknown
  std::set<std::uint64_t> reported_ids_;
  std::set<std::string> reported_keys_;  // "type_name:subject"; never cleared
};

// The monitor thread's body with this platform's seams and an HTTPS backend
// for `config` (none when `config.api_base` is unusable). Returns once a stop
// is requested; an HTTPS request under way is then aborted.
void anticheat_main_loop(AntiCheatConfig config);

}  // namespace qor::security
