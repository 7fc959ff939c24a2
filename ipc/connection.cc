#include "ipc/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

namespace qor::ipc {

namespace {

// Advances `message` past `sent` bytes; parts sent whole drop out.
void skip_sent(std::size_t sent, msghdr& message) {
  while (message.msg_iovlen > 0 && sent >= message.msg_iov->iov_len) {
    sent -= message.msg_iov->iov_len;
    ++message.msg_iov;
    --message.msg_iovlen;
  }
  if (message.msg_iovlen == 0) return;
  message.msg_iov->iov_base = static_cast<std::uint8_t*>(message.msg_iov->iov_base) + sent;
  message.msg_iov->iov_len -= sent;
}

}  // namespace

// Header and payload leave in one sendmsg() from where they lie: no copy of
// the payload, and the peer's first read never sees a header alone.
bool SocketConnection::send(const Frame& frame) {
  std::array<std::uint8_t, HEADER_SIZE> header{};
  if (!encode_header(frame.type, frame.flags, frame.payload.size(), header)) return false;
  std::array<iovec, 2> parts{iovec{header.data(), header.size()},
                             iovec{const_cast<std::uint8_t*>(frame.payload.data()), frame.payload.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = parts.size();
  while (message.msg_iovlen > 0) {
    // MSG_NOSIGNAL: a vanished peer is a failed send, whatever SIGPIPE's disposition.
    const ssize_t n = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close();  // the reader of this connection then meets its end at once
      return false;
    }
    skip_sent(static_cast<std::size_t>(n), message);
  }
  return true;
}

void SocketConnection::close() {
  if (!fd_.valid()) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.reset();
}

}  // namespace qor::ipc
