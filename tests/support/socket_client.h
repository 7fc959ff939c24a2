// A test client of the IPC socket that builds and reads frames byte by byte,
// independently of the server's own frame code. One thread per client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qor::test {

struct ReceivedFrame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::string payload;
};

// "QORC", type, flags, the payload length (32-bit little-endian), the payload.
std::string frame_bytes(std::uint8_t type, std::string_view payload, std::uint8_t flags = 0);

// An entry locator: n (16-bit little-endian), the mod id, then `rest`. `n`
// defaults to the mod id's length; tests give another to make it malformed.
std::string locator(std::string_view mod_id, std::string_view rest = {});
std::string locator(std::string_view mod_id, std::string_view rest, std::size_t n);

class SocketClient {
 public:
  // Connects at once; connected() says whether that worked.
  explicit SocketClient(const std::string& socket_path);
  ~SocketClient();
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send_raw(std::string_view bytes);
  bool send_frame(std::uint8_t type, std::string_view payload) { return send_raw(frame_bytes(type, payload)); }
  // One whole frame; nullopt when the stream ends or fails, or when no byte
  // arrives for `limit`.
  std::optional<ReceivedFrame> read_frame(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server ends the connection (end of stream or reset) before
  // `limit` passes without news; false when data arrives or time runs out.
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads and drops whatever arrives until the server ends the connection:
  // true then; false when `limit` passes without news.
  bool drained_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What has arrived, at most `most` bytes, waiting at most `limit` for the
  // first; empty at the end of the stream, on an error or after `limit`.
  std::string read_some(std::size_t most, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close();

 private:
  bool read_exact(char* out, std::size_t size, std::chrono::milliseconds limit);

  int fd_ = -1;
};

// Clients that keep sending pings of `size` bytes and reading the pongs,
// each on its own thread and connection, until the server ends their
// connection; the destructor waits for that.
class PingTraffic {
 public:
  PingTraffic(const std::string& socket_path, int clients, std::size_t size);
  PingTraffic(const PingTraffic&) = delete;
  PingTraffic& operator=(const PingTraffic&) = delete;
  // Pongs received so far, by all clients together.
  int round_trips() const { return round_trips_.load(); }

 private:
  std::atomic<int> round_trips_{0};
  std::vector<std::jthread> threads_;  // last: joined before the counter goes
};

// Waits at most `limit` until a client can connect at `socket_path`.
bool wait_for_socket(const std::string& socket_path, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace qor::test
