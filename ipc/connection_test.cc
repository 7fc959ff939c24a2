#include "ipc/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

namespace qor::ipc {
namespace {

// A connected socket pair: the connection owns one end, the test reads the other.
class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    connection_ = std::make_unique<SocketConnection>(ends[0]);
    peer_ = ends[1];
  }
  void TearDown() override { ::close(peer_); }

  Bytes read_available() {
    Bytes bytes(4096);
    const ssize_t n = ::recv(peer_, bytes.data(), bytes.size(), MSG_DONTWAIT);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
  }

  std::unique_ptr<SocketConnection> connection_;
  int peer_ = -1;
};

TEST_F(ConnectionTest, SendsOneWholeFrame) {
  ASSERT_TRUE(connection_->send(Frame{0x83, 0, Bytes{'a', 'b'}}));
  EXPECT_EQ(read_available(), (Bytes{'Q', 'O', 'R', 'C', 0x83, 0, 2, 0, 0, 0, 'a', 'b'}));
}

// A payload far larger than the socket buffer leaves in several partial
// sends; the peer must still receive header and payload in order, intact.
TEST_F(ConnectionTest, SendsAFrameLargerThanTheSocketBufferIntact) {
  Bytes payload(4 * 1024 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  Bytes received;
  std::thread reader([&] {
    Bytes chunk(65536);
    for (ssize_t n; (n = ::recv(peer_, chunk.data(), chunk.size(), 0)) > 0;) {
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  const bool sent = connection_->send(Frame{0x83, 0, payload});
  connection_->close();
  reader.join();
  ASSERT_TRUE(sent);
  Bytes expected;
  ASSERT_TRUE(encode_frame(0x83, 0, payload, expected));
  EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size() << " bytes";
}

TEST_F(ConnectionTest, SendAfterCloseFailsAndCloseIsIdempotent) {
  connection_->close();
  connection_->close();
  EXPECT_FALSE(connection_->send(Frame{}));
  char byte;
  EXPECT_EQ(::recv(peer_, &byte, 1, MSG_DONTWAIT), 0) << "the peer sees the end of the stream";
}

// The test process does not ignore SIGPIPE: a send that raised it would end the test.
TEST_F(ConnectionTest, SendToAVanishedPeerFailsWithoutASignal) {
  ::close(peer_);
  peer_ = -1;
  EXPECT_FALSE(connection_->send(Frame{0x85, 0, Bytes(100, 1)}));
}

}  // namespace
}  // namespace qor::ipc
