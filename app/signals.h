// Process-wide stop request and the signal handlers that set it.
#pragma once

#include <atomic>

// Set once by an interrupt or terminate signal or by the loader's shutdown
// request; never cleared. Read by the serve loop.
extern std::atomic<bool> g_shutdown_requested;

// Interrupt and terminate set g_shutdown_requested; a broken pipe is ignored so
// writes to a closed socket or standard output fail with an error instead.
void install_signal_handlers();
