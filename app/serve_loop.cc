#include "app/serve_loop.h"

#include <chrono>
#include <thread>

#include "app/handle_frame.h"
#include "app/launcher_status.h"
#include "app/signals.h"
#include "ipc/pipe_server.h"
#include "platform/log.h"

namespace {

constexpr std::chrono::milliseconds POLL_INTERVAL{100};

}  // namespace

int run_serve_loop(const std::string& pipe_name, ReadyLine ready_line) {
  qor::ipc::PipeServer server({.pipe_name = pipe_name, .handler = handle_frame});
  if (!server.start()) {
    qor::platform::log_line("PipeServer.start() falló — saliendo");
    return 3;
  }
  if (ready_line == ReadyLine::announce) announce_ready(pipe_name);
  // sleep_for resumes after a signal until the full interval has passed.
  while (!g_shutdown_requested.load()) std::this_thread::sleep_for(POLL_INTERVAL);
  server.stop();
  return 0;
}
