// The owner-only Unix-domain socket server through which the game's loader
// fetches the package. One accept thread serves one connection at a time and
// runs every handler call; start() and stop() belong to the owning thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/connection.h"
#include "ipc/frame.h"

namespace qor::ipc {

// Runs on the accept thread for each complete frame; answers through the
// connection at most once, or not at all, and may close it. It may take the
// request's payload (a ping's echo is sent from the buffer it arrived in). An
// exception that escapes it is logged and ends that connection; the server
// goes on.
using Handler = std::function<void(IConnection& connection, Frame& request)>;

// The socket path of a pipe name: a name containing "/" is the path itself,
// any other name becomes "/tmp/" + name + ".sock".
std::string native_pipe_path(std::string_view pipe_name);

class PipeServer {
 public:
  struct Options {
    std::string pipe_name;
    Handler handler;  // may be empty: frames are then read and dropped
    // The most bytes one connection may hold while a frame is assembled: a
    // larger frame ends the connection as soon as its header is read.
    std::uint64_t max_message_bytes = 2147483648;
  };

  explicit PipeServer(Options options);
  ~PipeServer();  // stop()s first
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Creates the socket (and, for a path, its owner-only directory) and starts
  // the accept thread. Only a socket of this user that nobody listens on is
  // removed from the path first; anything else there (a file that is not a
  // socket, another user's socket, a live server) fails the start. Fails with
  // one log line, leaving no socket open. False when already running.
  bool start();
  // Ends the connection being served, whatever its peer does, removes the
  // socket file if it is still this server's, and joins the accept thread.
  // Idempotent; returns promptly.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::ipc
