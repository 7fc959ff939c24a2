// The request handler that the serve loop gives to the socket server: answers
// the game's loader from the package store. Runs on the server's connection
// threads, any number of requests at once: each store request holds the
// store's mutex shared (lookups and decryption of different requests run
// side by side), and none holds it while sending.
#pragma once

#include "ipc/connection.h"
#include "ipc/frame.h"

// Answers `request` through `connection` at most once: the combined manifest
// of every served package, one entry's plain bytes, one mod as a stored ZIP
// archive, a ping echoed (its payload taken from `request`, not copied). The
// shutdown request asks the process to stop (qor::platform::request_stop) and
// is not answered; a malformed request gets resp_bad_request; an unknown mod or
// path, an entry that does not decrypt, or an empty store get resp_not_found.
void handle_frame(qor::ipc::IConnection& connection, qor::ipc::Frame& request);
