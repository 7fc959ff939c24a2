// The serve phase that ends both socket-serving modes. Main thread.
#pragma once

#include <string>

enum class ReadyLine { announce, silent };

// Serves `pipe_name` with handle_frame until a stop is requested, then stops
// the server (removing its socket file). With ReadyLine::announce, writes
// "VUZIVOZA_ZIDAZ pipe=" + pipe_name once the socket listens, unless a stop
// has already been requested. Returns
// the exit status: 0 after the orderly stop, 3 when the server cannot start.
int run_serve_loop(const std::string& pipe_name, ReadyLine ready_line);
