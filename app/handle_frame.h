// The request handler that the serve loop gives to the socket server. Runs
// only on the server's thread, one request at a time.
#pragma once

#include "ipc/connection.h"
#include "ipc/frame.h"

// Answers `request` through `connection` at most once: a ping is echoed, the
// shutdown request sets g_shutdown_requested and is not answered, a malformed
// request gets RespBadRequest. This build serves no package, so every
// well-formed package request gets RespNotFound.
void handle_frame(qor::ipc::IConnection& connection, const qor::ipc::Frame& request);
