#include "app/serve_loop.h"

#include "app/handle_frame.h"
#include "app/launcher_status.h"
#include "ipc/pipe_server.h"
#include "platform/log.h"
#include "platform/stop.h"

int run_serve_loop(const std::string& pipe_name, ReadyLine ready_line) {
  qor::ipc::PipeServer server({.pipe_name = pipe_name, .handler = handle_frame});
  if (!server.start()) {
    qor::platform::log_line("PipeServer.start() falló — saliendo");
    return 3;
  }
  // A stop that came while the socket was being made: the launcher must not
  // hear of a socket that is about to go.
  if (ready_line == ReadyLine::announce && !qor::platform::stop_requested()) announce_ready(pipe_name);
  qor::platform::wait_for_stop();
  server.stop();
  return 0;
}
