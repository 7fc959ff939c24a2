// The serve-only mode ("--pipe-name" alone) as the game's loader and the
// launcher meet it: the built binary, a real socket, real signals.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/serve_only_sidecar.h"
#include "tests/support/socket_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using qor::test::BackgroundProcess;
using qor::test::present;
using qor::test::SocketClient;

// Reply codes the server sends. PONG answers a 0x05 ping. NOT_FOUND answers a well-formed request
// for something the empty store lacks. BAD_REQUEST answers a malformed request or an unknown code.
constexpr std::uint8_t PONG = 0x85;
constexpr std::uint8_t NOT_FOUND = 0xFE;
constexpr std::uint8_t BAD_REQUEST = 0xFF;

using qor::test::locator;

// The program in serve-only mode, as a launcher's test harness starts it.
using ServeOnly = qor::test::ServeOnlySidecar;

TEST_F(ServeOnly, AnswersPingsAndStoreRequestsAsAnEmptyStore) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
    std::uint8_t reply;
    std::string reply_payload;
  };
  const std::string big(1000, 'k');
  // All cases go in order over one connection, so each refused request must leave the connection
  // usable for the next. The 0x06 request with bytes after its locator still gets NOT_FOUND, while
  // a 0x03 locator without a path is BAD_REQUEST.
  const Case cases[] = {
      {"empty ping", 0x05, "", PONG, ""},
      {"ping of 1000 bytes", 0x05, big, PONG, big},
      {"manifest", 0x02, "", NOT_FOUND, ""},
      {"entry of an unknown mod", 0x03, locator("mod.a", "a/x.class"), NOT_FOUND, ""},
      {"entry, other code", 0x04, locator("mod.a", "a/x.class"), NOT_FOUND, ""},
      {"entry payload of 1 byte", 0x03, "\x05", BAD_REQUEST, ""},
      {"entry with n 0", 0x03, locator("", "a/x.class"), BAD_REQUEST, ""},
      {"entry with n past the end", 0x04, locator("mod.a", "", 6), BAD_REQUEST, ""},
      {"entry without a path", 0x03, locator("mod.a", ""), BAD_REQUEST, ""},
      {"archive of an unknown mod", 0x06, locator("mod.a", ""), NOT_FOUND, ""},
      {"archive with extra bytes", 0x06, locator("mod.a", "extra"), NOT_FOUND, ""},
      {"archive with n past the end", 0x06, locator("mod.a", "", 9), BAD_REQUEST, ""},
      {"archive payload of 1 byte", 0x06, "m", BAD_REQUEST, ""},
      {"a reply code", 0x83, "", BAD_REQUEST, ""},
      {"unknown code", 0x00, "", BAD_REQUEST, ""},
  };
  SocketClient client(socket_path_);
  for (const Case& c : cases) {
    ASSERT_TRUE(client.send_frame(c.type, c.payload)) << c.name;
    const auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->type, c.reply) << c.name;
    EXPECT_EQ(reply->flags, 0) << c.name;
    EXPECT_EQ(reply->payload, c.reply_payload) << c.name;
  }
  // The connection is still open after the last case; SIGTERM must end the server anyway.
  sidecar_->send_signal(SIGTERM);
  expect_orderly_exit();
}

TEST_F(ServeOnly, ShutdownRequestStopsWithoutAReply) {
  SocketClient client(socket_path_);
  // Code 0xF0 asks the server to stop. Its payload is ignored, and the server closes the
  // connection without sending a reply frame.
  ASSERT_TRUE(client.send_frame(0xF0, "ignored"));
  EXPECT_TRUE(client.closed_by_peer()) << "no reply, then the connection ends";
  expect_orderly_exit();
}

TEST_F(ServeOnly, StopSignalEndsItWhileAClientSitsSilent) {
  SocketClient silent(socket_path_);
  ASSERT_TRUE(silent.send_frame(0x05, "x"));
  ASSERT_TRUE(silent.read_frame().has_value()) << "the server is now serving this client";
  // Sends only the first five bytes of a frame, so the server is left waiting in the middle of a
  // read; the stop must not hang there.
  ASSERT_TRUE(silent.send_raw(std::string("QORC\x05", 5)));
  sidecar_->send_signal(SIGTERM);
  expect_orderly_exit();
}

// SIGINT with no client connected must end the server the same orderly way SIGTERM does.
TEST_F(ServeOnly, InterruptSignalStopsItToo) {
  sidecar_->send_signal(SIGINT);
  expect_orderly_exit();
}

// A stop signal ends the process promptly whatever its clients do: in the
// middle of large transfers, or idle in every connection the server serves
// with one more waiting in the backlog.
TEST(ServeOnlyStop, StopSignalEndsEveryConnection) {
  struct Case {
    const char* name;
    int transferring;
    int idle;
  };
  const Case cases[] = {
      {"8 clients in the middle of transfers", 8, 0},
      {"32 idle clients and one in the backlog", 0, 33},
  };
  for (const Case& c : cases) {
    qor::test::TempDir dir;
    // Each case gets a fresh directory and its own server, so nothing is shared between cases.
    const std::string path = (dir / "loader.sock").string();
    BackgroundProcess server({qor::test::binary_path(), "--pipe-name", path}, dir.path());
    ASSERT_TRUE(qor::test::wait_for_socket(path)) << c.name;
    std::vector<std::unique_ptr<SocketClient>> idle;
    // Every idle client except the last completes one ping, which proves the server has accepted
    // and is serving that connection.
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(std::make_unique<SocketClient>(path));
      if (i + 1 == c.idle) break;  // the last one waits in the backlog
      ASSERT_TRUE(idle.back()->send_frame(0x05, "hola")) << c.name;
      ASSERT_TRUE(idle.back()->read_frame().has_value()) << c.name;
    }
    // Starts c.transferring clients that ping continuously, with 16 << 20 = 16,777,216 as the size
    // argument.
    qor::test::PingTraffic transfers(path, c.transferring, 16 << 20);
    // Polls every 10 ms, for at most 2000 × 10 ms = 20 s, until at least c.transferring round
    // trips are done, so the signal lands while transfers are under way. With no transferring
    // clients the loop ends at once.
    for (int i = 0; i < 2000 && transfers.round_trips() < c.transferring; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(transfers.round_trips(), c.transferring) << c.name;

    server.send_signal(SIGTERM);
    const auto result = server.wait_for_exit(5s);  // about 1 s at worst; a blocked stop never ends
    ASSERT_TRUE(result.has_value()) << c.name << ": still running";
    EXPECT_EQ(result->exit_status, 0) << c.name << ": " << result->err;
    EXPECT_EQ(result->err, "") << c.name;
    // An orderly exit also removes the socket file.
    EXPECT_FALSE(present(path)) << c.name;
    // Every idle client, the unaccepted one included, must see its connection closed once it has
    // read whatever the server sent.
    for (auto& client : idle) EXPECT_TRUE(client->drained_until_closed()) << c.name;
  }
}

// The peak resident memory of a running process, from /proc.
long peak_rss_kib(int pid) {
  // The VmHWM line of /proc/<pid>/status holds the peak resident set size in kB.
  const std::string status = qor::test::read_file("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  // std::stol skips the blanks after the six characters of "VmHWM:" and stops at " kB". The result
  // is -1 when the field is absent.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

TEST_F(ServeOnly, BigPingIsHeldOnceAndEchoedFromWhereItArrived) {
  // 128 << 20 = 134,217,728 bytes, which is 131,072 KiB.
  constexpr std::size_t SIZE = std::size_t{128} << 20;
  const long before = peak_rss_kib(sidecar_->pid());
  SocketClient client(socket_path_);
  const std::string payload(SIZE, 'p');
  ASSERT_TRUE(client.send_frame(0x05, payload));
  const auto reply = client.read_frame(60s);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, PONG);
  EXPECT_TRUE(reply->payload == payload);
  const long grown_kib = peak_rss_kib(sidecar_->pid()) - before;
  // The limit is SIZE × 3 / 2 / 1024 = 196,608 KiB. One held copy of the 131,072 KiB payload fits
  // under it, but a second copy does not.
  EXPECT_LT(grown_kib, static_cast<long>(SIZE * 3 / 2 / 1024)) << "the payload was copied";
  sidecar_->send_signal(SIGTERM);
  expect_orderly_exit();
}

// Starts serve-only on `pipe_name`, which must refuse to start.
qor::test::ProcessResult refused_start(const std::string& pipe_name, const qor::test::TempDir& dir) {
  BackgroundProcess second({qor::test::binary_path(), "--pipe-name", pipe_name}, dir / "second");
  auto result = second.wait_for_exit(20s);
  EXPECT_TRUE(result.has_value()) << "it took " << pipe_name << " and serves";
  // On timeout the failure is already recorded, and a default ProcessResult is returned so the
  // caller's checks fail instead of reading an empty optional.
  return result.value_or(qor::test::ProcessResult{});
}

// Two occupied paths are tested: a regular file, and a socket that a live first instance serves.
TEST(ServeOnlyStart, OccupiedPathIsLeftAsItWasAndExits3) {
  qor::test::TempDir dir;
  std::filesystem::create_directory(dir / "second");
  const std::string notes = (dir / "notes.txt").string();
  qor::test::write_file(notes, "mis notas");
  auto result = refused_start(notes, dir);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.err, "[sentrel/err] ya existe " + notes +
                            " y no es un socket: no se toca\n[sentrel/err] PipeServer.start() falló — saliendo\n");
  EXPECT_EQ(qor::test::read_file(notes), "mis notas");

  const std::string live = (dir / "live.sock").string();
  BackgroundProcess first({qor::test::binary_path(), "--pipe-name", live}, dir.path());
  ASSERT_TRUE(qor::test::wait_for_socket(live));
  result = refused_start(live, dir);
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.err, "[sentrel/err] otro proceso ya sirve en " + live +
                            ": no se toca\n[sentrel/err] PipeServer.start() falló — saliendo\n");
  // After the refused start, the first instance must still echo a ping on its own socket.
  SocketClient client(live);
  ASSERT_TRUE(client.send_frame(0x05, "sigo"));
  const auto reply = client.read_frame();
  ASSERT_TRUE(reply.has_value()) << "the first instance lost its socket";
  EXPECT_EQ(reply->payload, "sigo");
}

TEST(ServeOnlyStart, PipeNameTooLongForASocketExitsWith3) {
  qor::test::TempDir dir;
  // A 120-character file name alone exceeds the 108-byte sun_path of a Linux Unix-domain socket
  // address.
  const std::string path = (dir / std::string(120, 'n')).string();
  const auto result = qor::test::run_process({qor::test::binary_path(), "--pipe-name", path});
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "[sentrel/err] pipe_name muy largo: " + path + "\n[sentrel/err] PipeServer.start() falló — saliendo\n");
}

}  // namespace
