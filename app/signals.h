// The signal handlers that ask the process to stop (qor::platform::request_stop).
#pragma once

// Interrupt and terminate request the stop; a broken pipe is ignored so
// writes to a closed socket or standard output fail with an error instead.
void install_signal_handlers();
