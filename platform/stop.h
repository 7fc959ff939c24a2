// The process-wide stop request: set once by an interrupt or terminate
// signal or by the loader's shutdown request, and never cleared in
// production. Every long wait of the program watches it, so that a stop
// ends a sleep, a transfer or the serve loop at once.
//
// Any thread may call these; request_stop() is also safe inside a signal
// handler.
#pragma once

#include <chrono>

namespace qor::platform {

// Sets the request and wakes every wait below. Async-signal-safe.
void request_stop();

bool stop_requested();

// A descriptor that polls readable from the moment a stop is requested, for
// waits that also watch other descriptors (poll, curl_multi_poll). Owned by
// this module; never close it.
int stop_fd();

// Blocks for `duration`, resuming after signal interruptions, or until a stop
// is requested. False when the stop ended (or prevented) the wait.
bool wait_unless_stopped(std::chrono::milliseconds duration);

// Blocks until a stop is requested.
void wait_for_stop();

// Clears the request, so that a test or fuzz target can go on after
// exercising a stop. Never called by the program.
void clear_stop_for_testing();

}  // namespace qor::platform
