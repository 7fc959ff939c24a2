// The handshake options shared by the production mode and the handshake
// test: the backend, the player's token, the machine identifier and the
// instance. Main thread.
#pragma once

#include "app/cli_args.h"
#include "net/handshake.h"

// Computes the machine identifier; the phase and progress callbacks are left
// for the mode to set.
qor::net::HandshakeOptions handshake_options(const CliArgs& args);
