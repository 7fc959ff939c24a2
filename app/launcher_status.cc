#include "app/launcher_status.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

namespace {

// Serialises every status line, so that the heartbeat thread, the download
// workers and the main thread never split one another's lines.
std::mutex g_stdout_mutex;

// True while standard output still works.
bool write_line(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line).push_back('\n');
  std::lock_guard lock(g_stdout_mutex);
  std::cout.write(text.data(), static_cast<std::streamsize>(text.size())).flush();
  return !std::cout.fail();
}

}  // namespace

void emit_launcher_line(std::string_view line) {
  if (!write_line(line)) std::_Exit(EXIT_STDOUT_FAILED);
}

bool print_result_line(std::string_view line) { return write_line(line); }

void announce_ready(std::string_view pipe_name) {
  write_line("VUZIVOZA_ZIDAZ pipe=" + std::string(pipe_name));
}

void PhaseHeartbeat::start(std::string phase) {
  stop();
  phase_ = std::move(phase);
  running_ = true;
  thread_ = std::thread([this] { repeat(); });
}

void PhaseHeartbeat::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PhaseHeartbeat::repeat() {
  const std::string line = "VIVIVADA_PHASE " + phase_;
  std::unique_lock lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return !running_; })) {
    lock.unlock();  // stop() must not wait for a line that a slow launcher holds up
    emit_launcher_line(line);
    lock.lock();
  }
}

void report_phase(PhaseHeartbeat& heartbeat, std::string_view phase) {
  heartbeat.stop();
  emit_launcher_line("VIVIVADA_PHASE " + std::string(phase));
  if (phase == "cache" || phase == "cache-read") heartbeat.start(std::string(phase));
}

void report_progress(std::uint64_t received, std::uint64_t total) {
  emit_launcher_line("VIVIVADA_PROGRESS bytes=" + std::to_string(received) +
                     " total=" + std::to_string(total));
}
