#include "ipc/pipe_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "tests/support/socket_client.h"
#include "tests/support/test_support.h"

namespace qor::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::frame_bytes;
using test::SocketClient;

constexpr std::uint8_t PING = 0x05;
constexpr std::uint8_t PONG = 0x85;
constexpr std::uint8_t CLOSE_ME = 0x70;
constexpr std::uint8_t THROW = 0x71;

void test_handler(IConnection& connection, Frame& request) {
  if (request.type == PING) connection.send(Frame{PONG, 0, request.payload});
  if (request.type == CLOSE_ME) connection.close();
  if (request.type == THROW) throw std::runtime_error("prueba");
}

std::string log_of(const std::string& message) { return "[sentrel/err] " + message + "\n"; }

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

bool exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Expects a pong carrying `payload` on `client`.
void expect_pong(SocketClient& client, const std::string& payload) {
  const auto reply = client.read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, PONG);
  EXPECT_EQ(reply->flags, 0);
  EXPECT_EQ(reply->payload, payload);
}

// Makes sure the server is serving `client`, then leaves it blocked in a read
// in the middle of a header.
void hold_server(SocketClient& client) {
  ASSERT_TRUE(client.send_frame(PING, "x"));
  expect_pong(client, "x");
  ASSERT_TRUE(client.send_raw(frame_bytes(PING, "abcdef").substr(0, 5)));
}

// Calls stop() and fails, without hanging the test binary, if it does not return.
void stop_within(PipeServer& server, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([&server, done] {
    server.stop();
    done->set_value();
  }).detach();
  if (returned.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "stop() did not return";
    std::_Exit(1);
  }
}

class PipeServerTest : public testing::Test {
 protected:
  std::string path_in_dir(const std::string& name = "s.sock") const { return (dir_ / name).string(); }

  // A server on `pipe_name` with the test handler; started unless it fails.
  bool start(const std::string& pipe_name, std::uint64_t max_message_bytes = 2147483648) {
    server_ = std::make_unique<PipeServer>(PipeServer::Options{pipe_name, test_handler, max_message_bytes});
    return server_->start();
  }

  void expect_served(const std::string& socket_path, const std::string& payload = "hola") {
    SocketClient client(socket_path);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_frame(PING, payload));
    expect_pong(client, payload);
  }

  test::TempDir dir_;
  std::unique_ptr<PipeServer> server_;
};

TEST_F(PipeServerTest, PingRoundTripsOfEverySize) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient client(path);
  ASSERT_TRUE(client.connected());
  for (std::size_t size : {0, 1, 8191, 8192, 8193, 100000}) {
    const std::string payload(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(client.send_frame(PING, payload));
    expect_pong(client, payload);
  }
}

TEST_F(PipeServerTest, CreatesAnOwnerOnlyDirectoryAndSocket) {
  const fs::path dir = dir_ / "x";
  ASSERT_TRUE(start((dir / "s.sock").string()));
  EXPECT_EQ(mode_of(dir) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(mode_of(dir)));
  EXPECT_EQ(mode_of(dir / "s.sock") & 07777, 0600u);
  EXPECT_TRUE(S_ISSOCK(mode_of(dir / "s.sock")));
}

// A socket file that nobody listens on, as a run that died leaves it.
void make_stale_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(PipeServerTest, ReplacesOnlyAStaleSocketOfThisUser) {
  const std::string path = path_in_dir();
  make_stale_socket(path);
  ASSERT_TRUE(start(path));
  expect_served(path);
}

TEST_F(PipeServerTest, LeavesAnythingElseAtThePathAsItIs) {
  const std::string path = path_in_dir();
  test::write_file(path, "notes");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start(path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), log_of("ya existe " + path + " y no es un socket: no se toca"));
  EXPECT_EQ(test::read_file(path), "notes");

  fs::remove(path);
  PipeServer running(PipeServer::Options{path, test_handler});
  ASSERT_TRUE(running.start());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start(path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), log_of("otro proceso ya sirve en " + path + ": no se toca"));
  expect_served(path);  // the running server keeps its socket
  running.stop();

  if (::geteuid() != 0) return;
  make_stale_socket(path);
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(start(path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), log_of("el socket " + path + " es de otro usuario: no se toca"));
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
}

TEST_F(PipeServerTest, BareNameLivesInTmpWithoutDirectoryChecks) {
  EXPECT_EQ(native_pipe_path("abc"), "/tmp/abc.sock");
  EXPECT_EQ(native_pipe_path("/run/user/1000/x/s.sock"), "/run/user/1000/x/s.sock");
  EXPECT_EQ(native_pipe_path("rel/s"), "rel/s");

  const std::string name = dir_.path().filename().string() + "-bare";
  const std::string path = "/tmp/" + name + ".sock";
  ASSERT_TRUE(start(name));
  expect_served(path);
  server_->stop();
  EXPECT_FALSE(exists(path));
}

TEST_F(PipeServerTest, RefusesUnsafePlacesWithOneLogLine) {
  const fs::path open_dir = dir_ / "open";
  const fs::path target = dir_ / "target";
  const fs::path link = dir_ / "link";
  const fs::path foreign = dir_ / "foreign";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms(0755));
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0700));
  fs::create_directory_symlink(target, link);
  struct Case {
    std::string pipe_name;
    std::string message;
    std::function<void()> set_up = [] {};
  };
  const std::string too_long = path_in_dir(std::string(108 - dir_.path().string().size() - 1, 'a'));
  ASSERT_EQ(too_long.size(), 108u);
  std::vector<Case> cases = {
      {(open_dir / "s.sock").string(),
       "el directorio del socket es accesible para otros (modo 755): " + open_dir.string()},
      {(link / "s.sock").string(),
       "el directorio del socket no es un directorio real (¿symlink?): " + link.string()},
      {"/s.sock", "ruta de socket sin directorio propio: /s.sock"},
      {(dir_ / "missing" / "x" / "s.sock").string(),
       "no se pudo crear el directorio del socket " + (dir_ / "missing" / "x").string() +
           ": No such file or directory"},
      {too_long, "pipe_name muy largo: " + too_long},
  };
  if (::geteuid() == 0) {
    cases.push_back({(foreign / "s.sock").string(),
                     "el directorio del socket no es de este usuario: " + foreign.string(), [&] {
                       fs::create_directory(foreign);
                       fs::permissions(foreign, fs::perms(0700));
                       ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    c.set_up();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(start(c.pipe_name)) << c.pipe_name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), log_of(c.message));
    EXPECT_FALSE(exists(c.pipe_name)) << c.pipe_name;
    server_->stop();  // harmless on a server that never started
  }
}

TEST_F(PipeServerTest, PathOf107BytesIsTheLongestThatStarts) {
  const std::string path = path_in_dir(std::string(107 - dir_.path().string().size() - 1, 'b'));
  ASSERT_EQ(path.size(), 107u);
  ASSERT_TRUE(start(path));
  expect_served(path);
}

TEST_F(PipeServerTest, StartTwiceFailsAndStopTwiceIsHarmless) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  EXPECT_FALSE(server_->start());
  expect_served(path);
  server_->stop();
  EXPECT_FALSE(exists(path));
  server_->stop();
}

TEST_F(PipeServerTest, RequestsSentAheadAreAnsweredInOrder) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient client(path);
  ASSERT_TRUE(client.send_raw(frame_bytes(PING, "uno") + frame_bytes(PING, "") + frame_bytes(PING, "tres")));
  expect_pong(client, "uno");
  expect_pong(client, "");
  expect_pong(client, "tres");
}

TEST_F(PipeServerTest, MalformedFrameDropsOnlyThatConnection) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path, 1000));
  std::string header_over_max = frame_bytes(PING, "");
  header_over_max.replace(6, 4, "\x01\x00\x80\x70", 4);  // MAX + 1
  const std::pair<const char*, std::string> cases[] = {
      {"wrong magic", "QORX" + frame_bytes(PING, "abc").substr(4)},
      {"flags 8", frame_bytes(PING, "abc", 8)},
      {"length over MAX", header_over_max},
      {"frame over max_message_bytes", frame_bytes(PING, std::string(991, 'm'))},
      {"handler closes the connection", frame_bytes(CLOSE_ME, "")},
  };
  testing::internal::CaptureStderr();
  for (const auto& [name, bytes] : cases) {
    SocketClient client(path);
    ASSERT_TRUE(client.send_raw(bytes)) << name;
    EXPECT_TRUE(client.closed_by_peer()) << name;
    expect_served(path, std::string(990, 's'));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PipeServerTest, HandlerExceptionEndsThatConnectionWithALogLine) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient client(path);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(client.send_frame(THROW, ""));
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), log_of("conexión cerrada por una excepción: prueba"));
  expect_served(path);
}

TEST_F(PipeServerTest, OneConnectionAtATime) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient first(path);
  hold_server(first);
  SocketClient second(path);
  ASSERT_TRUE(second.connected()) << "waits in the backlog";
  ASSERT_TRUE(second.send_frame(PING, "segundo"));
  EXPECT_FALSE(second.read_frame(300ms).has_value()) << "served while the first client holds the server";
  first.close();
  expect_pong(second, "segundo");
}

TEST_F(PipeServerTest, AClientThatVanishesLeavesNoQueuedWorkBehind) {
  const std::string path = path_in_dir();
  std::atomic<int> big_answers{0};
  PipeServer server(PipeServer::Options{path, [&big_answers](IConnection& connection, Frame& request) {
                                          if (as_text(request.payload) == "big") {
                                            ++big_answers;
                                            request.payload.assign(std::size_t{1} << 20, 'x');
                                          }
                                          connection.send(Frame{PONG, 0, std::move(request.payload)});
                                        }});
  ASSERT_TRUE(server.start());
  {
    SocketClient vanishing(path);
    std::string requests;
    for (int i = 0; i < 200; ++i) requests += frame_bytes(PING, "big");
    ASSERT_TRUE(vanishing.send_raw(requests));
  }  // gone without reading a byte
  expect_served(path);  // once the vanished client's connection has ended
  EXPECT_LT(big_answers.load(), 10) << "requests of a vanished client were still executed";
  server.stop();
}

TEST_F(PipeServerTest, StopEndsAConnectionBlockedInARead) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient silent(path);
  hold_server(silent);
  SocketClient waiting(path);
  ASSERT_TRUE(waiting.send_frame(PING, "en espera"));
  stop_within(*server_, 10s);
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(waiting.closed_by_peer()) << "a client in the backlog is not served after stop()";
  EXPECT_FALSE(exists(path));
}

TEST_F(PipeServerTest, StopEndsAConnectionBlockedInASend) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient not_reading(path);
  // Far more than the socket buffers hold: the pong's send blocks.
  ASSERT_TRUE(not_reading.send_frame(PING, std::string(8 << 20, 'z')));
  stop_within(*server_, 10s);
}

TEST_F(PipeServerTest, StopWithoutClientsEndsTheBlockedAccept) {
  ASSERT_TRUE(start(path_in_dir()));
  stop_within(*server_, 10s);
}

TEST_F(PipeServerTest, StoppingLeavesANewerServerOnTheSamePathAlone) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  fs::remove(path);  // say, by a launcher's clean-up
  PipeServer newer(PipeServer::Options{path, test_handler});
  ASSERT_TRUE(newer.start());
  server_->stop();
  EXPECT_TRUE(exists(path));
  expect_served(path);
  newer.stop();
  EXPECT_FALSE(exists(path));
}

// Runs in a forked child of a threaded process: system calls only.
[[noreturn]] void ping_as(uid_t uid, gid_t gid, const sockaddr_un& address, const std::string& request) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 10000) <= 0) ::_exit(12);
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
}

TEST_F(PipeServerTest, ClientOfAnotherUserIsDroppedSilently) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const std::string name = dir_.path().filename().string() + "-peer";
  const std::string path = native_pipe_path(name);
  ASSERT_TRUE(start(name));
  // Only the credential check is left to stop the other user.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::string request = frame_bytes(PING, "intruso");

  testing::internal::CaptureStderr();
  const pid_t child = ::fork();
  if (child == 0) ping_as(nobody->pw_uid, nobody->pw_gid, address, request);
  int status = 0;
  for (int i = 0; i < 2000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    if (i == 1999) ::kill(child, SIGKILL);  // bounds the wait; the check below then fails
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  expect_served(path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace qor::ipc
