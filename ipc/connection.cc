#include "ipc/connection.h"

#include <sys/socket.h>

#include <cerrno>

namespace qor::ipc {

bool ConnectionImpl::send(const Frame& frame) {
  Bytes buffer;
  if (!encode_frame(frame.type, frame.flags, frame.payload, buffer)) return false;
  ByteView rest = buffer;
  while (!rest.empty()) {
    // MSG_NOSIGNAL: a vanished peer is a failed send, whatever SIGPIPE's disposition.
    const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest = rest.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

void ConnectionImpl::close() {
  if (!fd_.valid()) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.reset();
}

}  // namespace qor::ipc
