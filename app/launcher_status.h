// The status lines that the launcher reads on standard output, and the
// heartbeat that repeats a phase line while a long local step runs. Any
// thread may write a line: each reaches standard output in one piece.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// Writes `line` and a line feed, flushed. When standard output has failed
// (the launcher is gone), ends the process at once with status 9, without
// destructors or exit handlers.
void emit_launcher_line(std::string_view line);

// The exit status of a mode whose standard output line could not be written.
inline constexpr int EXIT_STDOUT_FAILED = 9;

// Writes `line` and a line feed, flushed, like emit_launcher_line; false when
// standard output has failed, for the modes whose one result line is their
// answer (they then exit EXIT_STDOUT_FAILED themselves).
bool print_result_line(std::string_view line);

// "VUZIVOZA_ZIDAZ pipe=" + pipe_name: the socket is ready. Written without the
// exit-9 rule: a launcher that has gone does not stop the serving.
void announce_ready(std::string_view pipe_name);

// Repeats "VIVIVADA_PHASE " + phase every `period` on its own thread. At most
// one repetition runs at a time. Owned and driven by one thread.
class PhaseHeartbeat {
 public:
  static constexpr std::chrono::milliseconds PERIOD{5000};

  explicit PhaseHeartbeat(std::chrono::milliseconds period = PERIOD) : period_(period) {}
  ~PhaseHeartbeat() { stop(); }
  PhaseHeartbeat(const PhaseHeartbeat&) = delete;
  PhaseHeartbeat& operator=(const PhaseHeartbeat&) = delete;

  // Stops any repetition, then repeats `phase` (its first line is the
  // caller's to write).
  void start(std::string phase);
  // Wakes the repeating thread and joins it: returns at once. Idempotent.
  void stop();

 private:
  void repeat();

  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;  // guarded by mutex_
  std::thread thread_;
  std::string phase_;  // written only while no thread runs
};

// The phase callback: stops the heartbeat, writes "VIVIVADA_PHASE " + phase,
// and keeps repeating it while the phase is "cache" or "cache-read".
void report_phase(PhaseHeartbeat& heartbeat, std::string_view phase);

// The progress callback: "VIVIVADA_PROGRESS bytes=" + received + " total=" + total
// (0 when the total is unknown).
void report_progress(std::uint64_t received, std::uint64_t total);
