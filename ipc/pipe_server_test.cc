/*
 * Exercises PipeServer over real Unix-domain sockets, with a small handler that echoes PING as
 * PONG, closes the connection on CLOSE_ME and throws on THROW. Each test in the PipeServerTest
 * fixture builds a server on a path inside a per-test temporary directory and drives it through
 * SocketClient helpers. The tests cover frame round trips, how the socket and its directory are
 * checked and created, stale or foreign files at the path, framing limits, stalled and concurrent
 * clients, the connection bound, the shared request budget, and stop() ending every kind of
 * blocked work. Expected log lines are checked by capturing stderr around the call that should
 * write them. Some cases only run as root, where they can change file owners or the client's user.
 */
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
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/captured_stderr.h"
#include "tests/support/socket_client.h"
#include "tests/support/test_support.h"

namespace qor::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::frame_bytes;
using test::SocketClient;

// Frame types the test handler and PayloadGauge react to; test_handler sends nothing back for any
// other type.
constexpr std::uint8_t PING = 0x05;
constexpr std::uint8_t PONG = 0x85;
constexpr std::uint8_t CLOSE_ME = 0x70;
constexpr std::uint8_t THROW = 0x71;

// Three independent checks, and the constants differ, so a request matches at most one. A PING
// reply reuses the request's payload. The exception thrown for THROW escapes to the server, which
// the exception test expects to log and then close the connection.
void test_handler(IConnection& connection, Frame& request) {
  if (request.type == PING) connection.send(Frame{PONG, 0, request.payload});
  if (request.type == CLOSE_ME) connection.close();
  if (request.type == THROW) throw std::runtime_error("prueba");
}

// lstat reports a symlink's own mode rather than its target's. A failed call is recorded as a test
// failure, and the zeroed mode is returned.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

// symlink_status looks at the entry itself, so a dangling symlink or a socket file counts as
// present. A failure to stat reads as absent.
bool exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Expects a pong carrying `payload` on `client`.
void expect_pong(SocketClient& client, const std::string& payload) {
  // ASSERT_TRUE inside a helper returns only from the helper, so the caller keeps running after a
  // missing reply; the failure is still recorded.
  const auto reply = client.read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, PONG);
  EXPECT_EQ(reply->flags, 0);
  EXPECT_EQ(reply->payload, payload);
}

// Makes sure the server is serving `client`, then leaves it blocked in a read
// in the middle of a header.
void hold_server(SocketClient& client) {
  // A full round trip first proves the connection has been accepted and is being served, so the
  // partial header sent next is read by the server rather than left in the backlog.
  ASSERT_TRUE(client.send_frame(PING, "x"));
  expect_pong(client, "x");
  // Only the first five bytes of a frame go out, so the server is left partway through the header,
  // waiting for the rest.
  ASSERT_TRUE(client.send_raw(frame_bytes(PING, "abcdef").substr(0, 5)));
}

// Calls stop() and fails, without hanging the test binary, if it does not return.
void stop_within(PipeServer& server, std::chrono::seconds limit) {
  // Shared ownership keeps the promise alive for the detached thread, even after this function has
  // returned.
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  // Detached rather than joined: if stop() never returns, a join would hang the test binary as
  // well.
  std::thread([&server, done] {
    server.stop();
    done->set_value();
  }).detach();
  if (returned.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "stop() did not return";
    // _Exit ends the process at once and skips destructors. The stuck thread still refers to the
    // server, so normal teardown could hang on it or touch it.
    std::_Exit(1);
  }
}

class PipeServerTest : public testing::Test {
 protected:
  // Every socket path built here lives inside the per-test temporary directory.
  std::string path_in_dir(const std::string& name = "s.sock") const { return (dir_ / name).string(); }

  // A server on `pipe_name` with the test handler; started unless it fails.
  bool start(const std::string& pipe_name, std::uint64_t max_message_bytes = 2147483648) {
    // The default max_message_bytes, 2^31 bytes (2 GiB), is left in place by every caller except
    // the malformed-frame test, which passes 1000. Assigning to server_ destroys any earlier
    // server before the new one's start() runs.
    server_ = std::make_unique<PipeServer>(PipeServer::Options{pipe_name, test_handler, max_message_bytes});
    return server_->start();
  }

  // A fresh client each time, so the check also proves the server still accepts new connections.
  void expect_served(const std::string& socket_path, const std::string& payload = "hola") {
    SocketClient client(socket_path);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_frame(PING, payload));
    expect_pong(client, payload);
  }

  // Declared before server_, so it is destroyed after it: the server is gone before its directory
  // is torn down.
  test::TempDir dir_;
  std::unique_ptr<PipeServer> server_;
};

TEST_F(PipeServerTest, PingRoundTripsOfEverySize) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient client(path);
  ASSERT_TRUE(client.connected());
  // 8191 to 8193 sit one byte either side of 8192. 0 checks an empty payload, and 100000 checks
  // one far larger.
  for (std::size_t size : {0, 1, 8191, 8192, 8193, 100000}) {
    // Each size gets its own fill letter, so a reply to the wrong request would not match. For
    // example, 8192 % 26 = 2 gives 'c'.
    const std::string payload(size, static_cast<char>('a' + size % 26));
    ASSERT_TRUE(client.send_frame(PING, payload));
    expect_pong(client, payload);
  }
}

TEST_F(PipeServerTest, CreatesAnOwnerOnlyDirectoryAndSocket) {
  // The directory x does not exist yet, so start() has to create it.
  const fs::path dir = dir_ / "x";
  ASSERT_TRUE(start((dir / "s.sock").string()));
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type, which is checked on the next line.
  EXPECT_EQ(mode_of(dir) & 07777, 0700u);
  EXPECT_TRUE(S_ISDIR(mode_of(dir)));
  EXPECT_EQ(mode_of(dir / "s.sock") & 07777, 0600u);
  EXPECT_TRUE(S_ISSOCK(mode_of(dir / "s.sock")));
}

// A socket file that nobody listens on, as a run that died leaves it.
void make_stale_socket(const std::string& path) {
  // bind creates the socket file. Closing it without listen leaves a file that nobody accepts on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is copied without its terminating NUL. address was zeroed first, so any path shorter
  // than sun_path still ends in one.
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(PipeServerTest, ReplacesOnlyAStaleSocketOfThisUser) {
  const std::string path = path_in_dir();
  make_stale_socket(path);
  ASSERT_TRUE(start(path));
  // Being served through the same path proves the server removed the stale file and bound its own
  // socket there.
  expect_served(path);
}

TEST_F(PipeServerTest, LeavesAnythingElseAtThePathAsItIs) {
  const std::string path = path_in_dir();
  // A regular file at the path must make start() fail and must be left with its contents
  // unchanged.
  test::write_file(path, "notes");
  test::CapturedStderr err;
  EXPECT_FALSE(start(path));
  test::expect_log(err, {"ya existe " + path + " y no es un socket: no se toca"});
  EXPECT_EQ(test::read_file(path), "notes");

  fs::remove(path);
  // A second server on the same path while this one listens: start() must refuse and leave the
  // first server's socket where it is.
  PipeServer running(PipeServer::Options{path, test_handler});
  ASSERT_TRUE(running.start());
  // Discards what has been captured so far, so the next expect_log concerns only the next attempt.
  err.take();
  EXPECT_FALSE(start(path));
  test::expect_log(err, {"otro proceso ya sirve en " + path + ": no se toca"});
  expect_served(path);  // the running server keeps its socket
  running.stop();

  // Changing a file's owner needs root, so for any other user the test ends here.
  if (::geteuid() != 0) return;
  make_stale_socket(path);
  // Gives the stale socket another owner and group, so start() meets a socket that belongs to
  // someone else.
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  err.take();
  EXPECT_FALSE(start(path));
  test::expect_log(err, {"el socket " + path + " es de otro usuario: no se toca"});
  // The foreign socket is still in place and was not unlinked.
  EXPECT_TRUE(S_ISSOCK(mode_of(path)));
}

TEST_F(PipeServerTest, BareNameLivesInTmpWithoutDirectoryChecks) {
  // A name without a slash becomes /tmp/<name>.sock. Absolute and relative paths that contain a
  // slash are used exactly as given.
  EXPECT_EQ(native_pipe_path("abc"), "/tmp/abc.sock");
  EXPECT_EQ(native_pipe_path("/run/user/1000/x/s.sock"), "/run/user/1000/x/s.sock");
  EXPECT_EQ(native_pipe_path("rel/s"), "rel/s");

  // Reusing the unique name of the temporary directory keeps this /tmp socket from clashing with
  // other runs.
  const std::string name = dir_.path().filename().string() + "-bare";
  const std::string path = "/tmp/" + name + ".sock";
  ASSERT_TRUE(start(name));
  expect_served(path);
  server_->stop();
  // stop() removes the socket file it created in /tmp.
  EXPECT_FALSE(exists(path));
}

TEST_F(PipeServerTest, RefusesUnsafePlacesWithOneLogLine) {
  const fs::path open_dir = dir_ / "open";
  const fs::path target = dir_ / "target";
  const fs::path link = dir_ / "link";
  const fs::path foreign = dir_ / "foreign";
  fs::create_directory(open_dir);
  // Mode 0755 lets other users enter and list the directory, which the server has to refuse.
  fs::permissions(open_dir, fs::perms(0755));
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0700));
  // The target is a private directory and would pass on its own; reached through the symlink, it
  // must be refused.
  fs::create_directory_symlink(target, link);
  struct Case {
    std::string pipe_name;
    std::string message;
    // Defaults to a no-op, so only cases that need extra files on disk supply a set_up.
    std::function<void()> set_up = [] {};
  };
  // The name's length is 108 minus the directory's length minus one for the slash, so the whole
  // path is 108 bytes. On Linux that leaves no room in sun_path for the terminating NUL.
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
    // The directory with a foreign owner is created only in set_up, and so exists only when the
    // test runs as root.
    cases.push_back({(foreign / "s.sock").string(),
                     "el directorio del socket no es de este usuario: " + foreign.string(), [&] {
                       fs::create_directory(foreign);
                       fs::permissions(foreign, fs::perms(0700));
                       ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    // set_up runs before start(), so the directory it makes is in place when the server checks it.
    c.set_up();
    test::CapturedStderr err;
    EXPECT_FALSE(start(c.pipe_name)) << c.pipe_name;
    test::expect_log(err, {c.message});
    // No socket may be left behind at a refused path.
    EXPECT_FALSE(exists(c.pipe_name)) << c.pipe_name;
    server_->stop();  // harmless on a server that never started
  }
}

TEST_F(PipeServerTest, PathOf107BytesIsTheLongestThatStarts) {
  // At 107 bytes, the path plus its NUL exactly fills the 108 bytes of sun_path.
  const std::string path = path_in_dir(std::string(107 - dir_.path().string().size() - 1, 'b'));
  ASSERT_EQ(path.size(), 107u);
  ASSERT_TRUE(start(path));
  expect_served(path);
}

TEST_F(PipeServerTest, StartTwiceFailsAndStopTwiceIsHarmless) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  // The second start() must fail while the first start keeps serving.
  EXPECT_FALSE(server_->start());
  expect_served(path);
  server_->stop();
  EXPECT_FALSE(exists(path));
  // A second stop() must simply return; the test ending without a crash or a hang is the check.
  server_->stop();
}

// The server reads ahead of the frame it parses: frames come out whole and
// in order however the stream is cut, within a header, within a payload,
// across the read-ahead's end.
TEST_F(PipeServerTest, RequestsSentAheadOrInPiecesAreAnsweredInOrder) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  const std::vector<std::string> payloads{"uno", "", std::string(40000, 'g'), "tres"};
  std::string stream;
  // All four frames go into one byte stream, which each pass below cuts into pieces of a single
  // size.
  for (const auto& payload : payloads) stream += frame_bytes(PING, payload);
  // 22 ends the first read inside the second header's length field; 16389
  // is just beyond the read-ahead's 16 KiB.
  for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{22}, std::size_t{16389}}) {
    // A fresh connection for each piece size, so bytes left over from one pass cannot leak into
    // the next.
    SocketClient client(path);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      ASSERT_TRUE(client.send_raw(stream.substr(at, piece))) << piece;
      if (at < 64) std::this_thread::sleep_for(1ms);  // the first pieces reach the server one by one
    }
    // The pongs must come back in request order, including the one with an empty payload.
    for (const auto& payload : payloads) expect_pong(client, payload);
  }
}

TEST_F(PipeServerTest, MalformedFrameDropsOnlyThatConnection) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path, 1000));
  // Starts from a valid empty PING frame and overwrites the four header bytes that start at offset
  // 6.
  std::string header_over_max = frame_bytes(PING, "");
  header_over_max.replace(6, 4, "\x01\x00\x80\x70", 4);  // MAX + 1
  // Each case must make the server drop only that one connection, silently.
  const std::pair<const char*, std::string> cases[] = {
      {"wrong magic", "QORX" + frame_bytes(PING, "abc").substr(4)},
      {"flags 8", frame_bytes(PING, "abc", 8)},
      {"length over MAX", header_over_max},
      {"frame over max_message_bytes", frame_bytes(PING, std::string(991, 'm'))},
      {"handler closes the connection", frame_bytes(CLOSE_ME, "")},
  };
  SocketClient bystander(path);  // connected all along, and served after every drop
  test::CapturedStderr err;
  for (const auto& [name, bytes] : cases) {
    SocketClient client(path);
    ASSERT_TRUE(client.send_raw(bytes)) << name;
    EXPECT_TRUE(client.closed_by_peer()) << name;
    // A 990-byte payload is one byte below the refused 991, so this round trip shows the limit
    // falls exactly between them. It also shows new clients are still accepted after the drop.
    expect_served(path, std::string(990, 's'));
    ASSERT_TRUE(bystander.send_frame(PING, name));
    expect_pong(bystander, name);
  }
  // None of the drops may write any log line.
  test::expect_log(err, {});
}

TEST_F(PipeServerTest, HandlerExceptionEndsThatConnectionWithALogLine) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient client(path);
  test::CapturedStderr err;
  ASSERT_TRUE(client.send_frame(THROW, ""));
  // The connection that threw is closed by the server.
  EXPECT_TRUE(client.closed_by_peer());
  test::expect_log(err, {"conexión cerrada por una excepción: prueba"});
  // The server survives the exception and goes on serving new clients.
  expect_served(path);
}

// Each of these clients leaves the server waiting on it, in the middle of
// its frame or of its reply, or between two frames.
TEST_F(PipeServerTest, ClientsThatStallDelayNoOtherClient) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  // 8 MiB, which the tests treat as far more than the socket buffers hold, so a pong this large
  // cannot be sent until the client reads it.
  const std::string big(8 << 20, 'b');
  // This client connects and never sends anything.
  SocketClient idle(path);
  SocketClient mid_header(path);
  ASSERT_TRUE(mid_header.send_raw(frame_bytes(PING, "abcdef").substr(0, 5)));
  SocketClient mid_payload(path);
  ASSERT_TRUE(mid_payload.send_raw(frame_bytes(PING, std::string(100, 'p')).substr(0, 20)));
  SocketClient never_reads(path);
  ASSERT_TRUE(never_reads.send_frame(PING, big));  // its pong's send blocks
  SocketClient slow_reader(path);
  ASSERT_TRUE(slow_reader.send_frame(PING, big));
  std::string slowly_read;
  // Reads 64 KiB at a time with pauses, so the server's send keeps blocking and resuming
  // throughout the rounds. An empty read ends the loop when the connection closes.
  std::jthread slow([&] {
    const std::size_t whole = frame_bytes(PONG, big).size();
    while (slowly_read.size() < whole) {
      const std::string piece = slow_reader.read_some(64 * 1024);
      if (piece.empty()) return;
      slowly_read += piece;
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int round = 0; round < 10; ++round) {
    SocketClient other(path);
    const std::string payload = "ronda " + std::to_string(round);
    ASSERT_TRUE(other.send_frame(PING, payload));
    const auto reply = other.read_frame(2s);  // served at once; a blocked server never answers
    ASSERT_TRUE(reply.has_value()) << "round " << round;
    EXPECT_EQ(reply->payload, payload);
  }
  // Joining here means slowly_read is complete before it is compared.
  slow.join();
  // On failure, EXPECT_TRUE on == prints only the message, not both 8 MiB strings.
  EXPECT_TRUE(slowly_read == frame_bytes(PONG, big)) << "the slow reader got its whole pong";
}

TEST_F(PipeServerTest, ManyClientsAtOnceEachGetTheirRepliesInOrder) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  constexpr int CLIENTS = 8;
  std::vector<std::jthread> clients;
  // Failures are counted inside the threads and checked once, after every thread has finished.
  std::atomic<int> wrong{0};
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      SocketClient client(path);
      for (int round = 0; round < 20; ++round) {
        // Three requests ahead of their replies; one of them above SMALL_FRAME.
        std::string payloads[3];
        std::string requests;
        for (int i = 0; i < 3; ++i) {
          // The middle payload is SMALL_FRAME + 1 + round bytes; the other two are 1 and 21 bytes.
          const std::size_t size = i == 1 ? SMALL_FRAME + 1 + static_cast<std::size_t>(round) : 10u * i + 1;
          // The fill letter depends on client, index and round. For example, c = 1, i = 2, round 0
          // gives (3 + 2 + 0) % 26 = 5, which is 'f'.
          payloads[i] = std::string(size, static_cast<char>('a' + (c * 3 + i + round) % 26));
          requests += frame_bytes(PING, payloads[i]);
        }
        // All three requests go out in one write, before any reply is read.
        if (!client.send_raw(requests)) ++wrong;
        for (const std::string& payload : payloads) {
          const auto reply = client.read_frame();
          if (!reply || reply->type != PONG || reply->payload != payload) ++wrong;
        }
      }
    });
  }
  // Clearing the vector joins every jthread, so wrong holds its final value when it is read.
  clients.clear();
  EXPECT_EQ(wrong.load(), 0);
}

// The 32 connections are served; the 33rd waits until the one that has gone
// longest without a request is closed for it.
TEST_F(PipeServerTest, BeyondTheBoundAClientWaitsUntilTheLongestIdleConnectionMakesRoom) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  std::vector<std::unique_ptr<SocketClient>> served;
  // A round trip on each connection proves the server has accepted it, so all MAX_CONNECTIONS
  // slots are in use.
  for (std::size_t i = 0; i < MAX_CONNECTIONS; ++i) {
    served.push_back(std::make_unique<SocketClient>(path));
    ASSERT_TRUE(served.back()->send_frame(PING, "hola"));
    expect_pong(*served.back(), "hola");
  }
  test::CapturedStderr err;
  SocketClient waiting(path);
  ASSERT_TRUE(waiting.connected()) << "waits in the backlog";
  ASSERT_TRUE(waiting.send_frame(PING, "en espera"));
  std::optional<test::ReceivedFrame> reply;
  // Four times EVICT_AFTER bounds the wait, so a server that never makes room fails the test
  // instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 4 * EVICT_AFTER;
  while (!reply && std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 1; i < served.size(); ++i) {  // all but the first stay busy
      ASSERT_TRUE(served[i]->send_frame(PING, "sigo"));
      expect_pong(*served[i], "sigo");
    }
    // Polls the waiting client for 100 ms between rounds of traffic on the busy connections.
    reply = waiting.read_frame(100ms);
  }
  ASSERT_TRUE(reply.has_value()) << "never served";
  EXPECT_EQ(reply->payload, "en espera");
  EXPECT_TRUE(served[0]->closed_by_peer()) << "the connection idle the longest made room";
  // The connections that were not evicted keep being served.
  for (std::size_t i = 1; i < served.size(); ++i) {
    ASSERT_TRUE(served[i]->send_frame(PING, "aún"));
    expect_pong(*served[i], "aún");
  }
  // The expected line names 32 connections, so it only matches while MAX_CONNECTIONS is 32.
  test::expect_log(err, {"servidor lleno (32 conexiones): se cierra la que lleva más tiempo sin pedir nada"});
}

// Keeps the largest sum of payloads that its calls hold at once, each for a
// moment, and echoes them.
class PayloadGauge {
 public:
  // held_ is raised before the pause and lowered after it, so overlapping calls add up. The
  // compare-exchange loop raises most_ to now unless another thread has already stored a larger
  // value.
  void operator()(IConnection& connection, Frame& request) {
    const std::uint64_t now = held_ += request.payload.size();
    std::uint64_t seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    // The pause keeps calls overlapping long enough for the peak to show how much the server let
    // in at once.
    std::this_thread::sleep_for(20ms);
    held_ -= request.payload.size();
    // The payload is moved into the reply only after held_ has been lowered by its size.
    connection.send(Frame{PONG, 0, std::move(request.payload)});
  }
  std::uint64_t most() const { return most_.load(); }

 private:
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> most_{0};
};

TEST_F(PipeServerTest, LargeFramesOfManyClientsShareOneBudget) {
  const std::string path = path_in_dir();
  constexpr std::uint64_t BUDGET = 8 << 20;
  PayloadGauge gauge;
  // std::ref passes the gauge itself rather than a copy, so most() sees the peaks recorded by the
  // server's calls. max_message_bytes and the fourth option are both BUDGET.
  PipeServer server(PipeServer::Options{path, std::ref(gauge), BUDGET, BUDGET});
  ASSERT_TRUE(server.start());
  const std::string payload(3 << 20, 'g');  // two fit in the budget, three do not
  std::atomic<int> wrong{0};
  {
    // The inner scope makes the jthreads join before wrong is read.
    std::vector<std::jthread> clients;
    for (int c = 0; c < 6; ++c) {
      clients.emplace_back([&] {
        SocketClient client(path);
        for (int round = 0; round < 4; ++round) {
          // A failed send produces nullopt, which is counted as wrong along with a bad reply.
          const auto reply = client.send_frame(PING, payload) ? client.read_frame() : std::nullopt;
          if (!reply || reply->payload != payload) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // A peak above zero proves the handler actually ran.
  EXPECT_GT(gauge.most(), 0u);
  EXPECT_LE(gauge.most(), BUDGET) << "more payload bytes held at once than the budget";
}

TEST_F(PipeServerTest, AClientStalledInsideALargeFrameIsClosedForOneThatWaitsForTheBudget) {
  const std::string path = path_in_dir();
  constexpr std::uint64_t BUDGET = 8 << 20;
  PipeServer server(PipeServer::Options{path, test_handler, BUDGET, BUDGET});
  ASSERT_TRUE(server.start());
  SocketClient stalled(path);  // 6 MiB announced, 1 MiB sent
  // The frame announces 6 MiB but only its first 1 MiB is sent, leaving the large frame
  // unfinished.
  ASSERT_TRUE(stalled.send_raw(frame_bytes(PING, std::string(6 << 20, 's')).substr(0, 1 << 20)));
  expect_served(path);  // small frames do not wait for the budget

  test::CapturedStderr err;
  // 6 MiB plus the stalled 6 MiB is more than the 8 MiB budget, so this frame can only be served
  // once the stalled client is dropped.
  const std::string large(6 << 20, 'l');
  SocketClient waiting(path);
  std::jthread sender([&] { waiting.send_frame(PING, large); });  // blocks until the server reads it
  const auto reply = waiting.read_frame(4 * EVICT_AFTER);
  // Read before stop(), because stop() would close the stalled connection anyway.
  const bool stalled_closed = stalled.closed_by_peer();
  server.stop();  // ends the sender, had the server never read its frame
  sender.join();
  ASSERT_TRUE(reply.has_value()) << "never served";
  EXPECT_TRUE(reply->payload == large);
  EXPECT_TRUE(stalled_closed);
  test::expect_log(err, {"memoria para peticiones agotada: se cierra la conexión que la retiene sin avanzar"});
}

TEST_F(PipeServerTest, AClientThatVanishesLeavesNoQueuedWorkBehind) {
  const std::string path = path_in_dir();
  std::atomic<int> big_answers{0};
  // For a "big" request the handler replaces the payload with 1 MiB, so each request that runs
  // produces a large reply.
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
    // 200 such requests would mean 200 MiB of replies if they all ran after the client left.
    for (int i = 0; i < 200; ++i) requests += frame_bytes(PING, "big");
    ASSERT_TRUE(vanishing.send_raw(requests));
  }  // gone without reading a byte
  expect_served(path);  // once the vanished client's connection has ended
  // Fewer than 10 allows for the few requests handled before the server notices the client is
  // gone.
  EXPECT_LT(big_answers.load(), 10) << "requests of a vanished client were still executed";
  server.stop();
}

TEST_F(PipeServerTest, StopEndsAConnectionBlockedInARead) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient silent(path);
  // Leaves the server blocked partway through this client's header.
  hold_server(silent);
  SocketClient waiting(path);
  // Sent while the other connection is blocked, so stop() meets one reader that is stuck and one
  // client with a request in flight.
  ASSERT_TRUE(waiting.send_frame(PING, "servido a la vez"));
  stop_within(*server_, 10s);
  EXPECT_TRUE(silent.closed_by_peer());
  // The waiting client may still receive its pong, but the connection must end in a close.
  EXPECT_TRUE(waiting.drained_until_closed());
  // stop() removes the socket file.
  EXPECT_FALSE(exists(path));
}

TEST_F(PipeServerTest, StopEndsAConnectionBlockedInASend) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  SocketClient not_reading(path);
  // Far more than the socket buffers hold: the pong's send blocks.
  ASSERT_TRUE(not_reading.send_frame(PING, std::string(8 << 20, 'z')));
  // Passes if stop() returns within the limit even though the pong's send is blocked.
  stop_within(*server_, 10s);
}

// With no client, stop() still has to end the accept that is waiting.
TEST_F(PipeServerTest, StopWithoutClientsEndsTheBlockedAccept) {
  ASSERT_TRUE(start(path_in_dir()));
  stop_within(*server_, 10s);
}

TEST_F(PipeServerTest, StopEndsEveryConnectionWhateverItIsDoing) {
  struct Case {
    const char* name;
    int transferring;
    std::size_t idle;
  };
  // One case has clients in the middle of large transfers. The other fills every slot with idle
  // connections and leaves one more in the backlog.
  const Case cases[] = {
      {"8 clients in the middle of transfers", 8, 0},
      {"every connection idle and one more in the backlog", 0, MAX_CONNECTIONS + 1},
  };
  for (const Case& c : cases) {
    // A separate path per case, "s-8.sock" and "s-0.sock", so the second server does not meet the
    // first one's socket.
    const std::string path = path_in_dir(std::string("s-") + std::to_string(c.transferring) + ".sock");
    ASSERT_TRUE(start(path));
    std::vector<std::unique_ptr<SocketClient>> idle;
    for (std::size_t i = 0; i < c.idle; ++i) idle.push_back(std::make_unique<SocketClient>(path));
    // Every idle client except the last does a round trip. In the second case that is
    // MAX_CONNECTIONS of MAX_CONNECTIONS + 1, so the last one waits unaccepted.
    for (std::size_t i = 0; i + 1 < c.idle; ++i) {
      ASSERT_TRUE(idle[i]->send_frame(PING, "hola"));
      expect_pong(*idle[i], "hola");
    }
    test::PingTraffic transfers(path, c.transferring, 4 << 20);
    // Waits at most 1000 × 10 ms, 10 s in all, until the transfers have made at least as many
    // round trips as there are transferring clients.
    for (int i = 0; i < 1000 && transfers.round_trips() < c.transferring; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(transfers.round_trips(), c.transferring) << c.name;

    stop_within(*server_, 5s);
    EXPECT_FALSE(exists(path)) << c.name;
    // Accepted idle clients and the one in the backlog alike must see their connection closed.
    for (auto& client : idle) EXPECT_TRUE(client->drained_until_closed()) << c.name;
  }
}

TEST_F(PipeServerTest, StoppingLeavesANewerServerOnTheSamePathAlone) {
  const std::string path = path_in_dir();
  ASSERT_TRUE(start(path));
  fs::remove(path);  // say, by a launcher's clean-up
  PipeServer newer(PipeServer::Options{path, test_handler});
  ASSERT_TRUE(newer.start());
  // The old server's stop() must not unlink the path, which now belongs to newer.
  server_->stop();
  EXPECT_TRUE(exists(path));
  expect_served(path);
  newer.stop();
  // newer removes its own socket when it stops.
  EXPECT_FALSE(exists(path));
}

// Runs in a forked child of a threaded process: system calls only.
[[noreturn]] void ping_as(uid_t uid, gid_t gid, const sockaddr_un& address, const std::string& request) {
  // Drops supplementary groups first, then the gid, then the uid; once the uid has changed, the
  // process may no longer be able to change the other two. Each failure exits with a code of its
  // own.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(10);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  pollfd entry{fd, POLLIN, 0};
  // Waits up to 10 s for the server either to answer or to close.
  if (::poll(&entry, 1, 10000) <= 0) ::_exit(12);
  char byte;
  // Success is a plain close (0 bytes read) or a reset. A reply byte, any other error, or no
  // answer at all exits 13 or 12.
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 13);
}

TEST_F(PipeServerTest, ClientOfAnotherUserIsDroppedSilently) {
  const passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  const std::string name = dir_.path().filename().string() + "-peer";
  // A bare name, so the socket lies in /tmp, outside the private directory checks.
  const std::string path = native_pipe_path(name);
  ASSERT_TRUE(start(name));
  // Only the credential check is left to stop the other user.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is built before fork, so the child only needs system calls to connect.
  std::memcpy(address.sun_path, path.data(), path.size());
  const std::string request = frame_bytes(PING, "intruso");

  test::CapturedStderr err;
  const pid_t child = ::fork();
  // ping_as never returns, so the child never runs the rest of the test.
  if (child == 0) ping_as(nobody->pw_uid, nobody->pw_gid, address, request);
  int status = 0;
  // Polls the child for up to 2000 × 10 ms, 20 s in all.
  for (int i = 0; i < 2000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    if (i == 1999) ::kill(child, SIGKILL);  // bounds the wait; the check below then fails
    std::this_thread::sleep_for(10ms);
  }
  // A child killed by SIGKILL has not exited normally, so this check fails for it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  expect_served(path);
  // The refused peer is dropped without any log line.
  test::expect_log(err, {});
}

}  // namespace
}  // namespace qor::ipc
