// The owner-only Unix-domain socket server through which the game's loader
// fetches the package. An accept thread admits connections; each connection
// is served on a thread of its own, which reads one frame, runs the handler
// and only then reads the next, so one connection's replies keep the order of
// its requests while other connections are served meanwhile. start() and
// stop() belong to the owning thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/connection.h"
#include "ipc/frame.h"

namespace qor::ipc {

// Runs on the connection's thread for each complete frame, on any number of
// connections at once, so it must be safe to call concurrently; answers
// through the connection at most once, or not at all, and may close it. It
// may take the request's payload (a ping's echo is sent from the buffer it
// arrived in). An exception that escapes it is logged and ends that
// connection; the server goes on.
using Handler = std::function<void(IConnection& connection, Frame& request)>;

// The socket path of a pipe name: a name containing "/" is the path itself,
// any other name becomes "/tmp/" + name + ".sock".
std::string native_pipe_path(std::string_view pipe_name);

// At most this many connections are served at once; further clients wait in
// the listen backlog. While all are taken and another client waits, the
// connection that has gone longest without a request answered is closed to
// make room, once that has lasted EVICT_AFTER and only while it waits for
// its peer (idle, or in the middle of a frame or a reply), never while its
// request is being worked on. So no client keeps another out for longer.
inline constexpr std::size_t MAX_CONNECTIONS = 32;
inline constexpr std::chrono::seconds EVICT_AFTER{2};

// A frame whose payload is at most this long is received without the shared
// budget (Options::max_buffered_bytes): each connection may hold one.
inline constexpr std::uint64_t SMALL_FRAME = 64 * 1024;

class PipeServer {
 public:
  struct Options {
    std::string pipe_name;
    Handler handler;  // may be empty: frames are then read and dropped
    // The most bytes one connection may hold while a frame is assembled: a
    // larger frame ends the connection as soon as its header is read.
    std::uint64_t max_message_bytes = 2147483648;
    // The most payload bytes of frames larger than SMALL_FRAME that all
    // connections together may hold, from the header's arrival until the
    // frame has been handled; raised to max_message_bytes when smaller, so
    // that every frame one connection may send fits. A frame that does not
    // fit waits, without reading further, until enough is returned, first
    // come first served; when its wait passes EVICT_AFTER, the holder that
    // has gone longest without a request answered and waits for its peer is
    // closed.
    std::uint64_t max_buffered_bytes = 2147483648;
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
  // Ends every connection, whatever its peer does (reading, sending, silent,
  // waiting for the budget), removes the socket file if it is still this
  // server's, and joins every thread. A handler that is running finishes its
  // request first; its reply is not sent. Idempotent; returns promptly.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::ipc
