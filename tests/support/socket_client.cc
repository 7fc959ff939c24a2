/*
 * Speaks the framed socket protocol from the test's side over a Unix stream socket. frame_bytes
 * and locator build request bytes by hand, and SocketClient sends them and parses replies with
 * timeouts built on poll. wait_for_socket retries connecting until the server accepts. PingTraffic
 * starts one thread per client, each with its own SocketClient, repeating one frame and counting
 * replies until the server closes the connection.
 */
#include "tests/support/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace qor::test {

namespace {

int connect_to(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep a terminating zero byte, so a path of sizeof sun_path bytes or more cannot
  // be used; the caller then gets -1, as for any failed connect.
  if (socket_path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readable_within(int fd, std::chrono::milliseconds limit) {
  // Only readability is awaited, but a closed or reset peer also makes poll return ready, and the
  // following recv then returns 0 or fails. The limit restarts after each EINTR.
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

std::string locator(std::string_view mod_id, std::string_view rest) { return locator(mod_id, rest, mod_id.size()); }

std::string locator(std::string_view mod_id, std::string_view rest, std::size_t n) {
  // The length goes low byte first: a 300-byte mod id gives n=300, stored as 0x2C then 0x01.
  std::string bytes{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF)};
  return bytes.append(mod_id).append(rest);
}

std::string frame_bytes(std::uint8_t type, std::string_view payload, std::uint8_t flags) {
  std::string bytes = "QORC";
  bytes.push_back(static_cast<char>(type));
  bytes.push_back(static_cast<char>(flags));
  const auto length = static_cast<std::uint32_t>(payload.size());
  // The length goes little-endian: a 5-byte payload gives 05 00 00 00 after type and flags, so the
  // header is always 10 bytes.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(length >> (8 * i)));
  bytes.append(payload);
  return bytes;
}

SocketClient::SocketClient(const std::string& socket_path) : fd_(connect_to(socket_path)) {}

SocketClient::~SocketClient() { close(); }

void SocketClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SocketClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, so a
    // server that hangs up does not end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool SocketClient::read_exact(char* out, std::size_t size, std::chrono::milliseconds limit) {
  while (size > 0) {
    // The limit covers each wait for more bytes, not the whole read, so a slow but steady stream
    // can take longer than limit in total.
    if (!readable_within(fd_, limit)) return false;
    const ssize_t n = ::recv(fd_, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<ReceivedFrame> SocketClient::read_frame(std::chrono::milliseconds limit) {
  unsigned char header[10];
  if (!read_exact(reinterpret_cast<char*>(header), sizeof header, limit)) return std::nullopt;
  // A header without the magic bytes yields nullopt at once, and the payload is left unread in the
  // stream.
  if (std::memcmp(header, "QORC", 4) != 0) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(header[6 + i]) << (8 * i);
  // The payload buffer is sized from the header's length before any payload arrives; read_exact
  // then fills it in place.
  ReceivedFrame frame{header[4], header[5], std::string(length, '\0')};
  if (!read_exact(frame.payload.data(), length, limit)) return std::nullopt;
  return frame;
}

bool SocketClient::closed_by_peer(std::chrono::milliseconds limit) {
  if (!readable_within(fd_, limit)) return false;
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd_, &byte, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A data byte that arrives instead is consumed and yields false.
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool SocketClient::drained_until_closed(std::chrono::milliseconds limit) {
  char bytes[65536];
  for (;;) {
    if (!readable_within(fd_, limit)) return false;
    const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

std::string SocketClient::read_some(std::size_t most, std::chrono::milliseconds limit) {
  std::string bytes(most, '\0');
  if (!readable_within(fd_, limit)) return {};
  ssize_t n;
  do {
    n = ::recv(fd_, bytes.data(), most, 0);
  } while (n < 0 && errno == EINTR);
  // Shrinks the buffer, allocated at full size, to the bytes actually received; an error or end of
  // stream leaves it empty.
  bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return bytes;
}

PingTraffic::PingTraffic(const std::string& socket_path, int clients, std::size_t size) {
  for (int i = 0; i < clients; ++i) {
    threads_.emplace_back([this, socket_path, size] {
      // A client that could not connect fails its first send, so its loop ends at once.
      SocketClient client(socket_path);
      const std::string payload(size, 't');
      while (client.send_frame(0x05, payload) && client.read_frame().has_value()) ++round_trips_;
      // After the loop the thread reads until the server closes. Each jthread therefore joins only
      // once the server has ended that connection, or the drain's limit has passed.
      client.drained_until_closed();
    });
  }
}

bool wait_for_socket(const std::string& socket_path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each successful attempt connects and closes at once, so the server sees one empty connection
  // per probe.
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connect_to(socket_path);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qor::test
