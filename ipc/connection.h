// A connected peer of the socket server, through which a request handler
// answers. Used only by the thread that serves that connection: no lock.
#pragma once

#include "ipc/frame.h"
#include "platform/unique_fd.h"

namespace qor::ipc {

class IConnection {
 public:
  virtual ~IConnection() = default;
  // Writes one frame; true when every byte was written. A failed or short
  // send ends the connection at once, so the requests a vanished peer left
  // queued are never executed.
  virtual bool send(const Frame& frame) = 0;
  // Ends the connection in both directions; later sends fail. Idempotent.
  virtual void close() = 0;
};

// The socket implementation. Owns the accepted descriptor and closes it at the
// latest on destruction.
class SocketConnection final : public IConnection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { close(); }
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  bool send(const Frame& frame) override;
  void close() override;
  // False once closed, by the handler or by a failed send.
  bool is_open() const { return fd_.valid(); }

 private:
  platform::UniqueFd fd_;
};

}  // namespace qor::ipc
