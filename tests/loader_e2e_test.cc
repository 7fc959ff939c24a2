// The reference Java loader as a loader author meets it: its command line run
// against the built sidecar in serve-only mode and in production mode (with
// the stand-in backend), and against a scripted peer for the replies and
// stalls that a sound sidecar never produces.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "bundle/test_package.h"
#include "crypto/hash.h"
#include "tests/support/backend.h"
#include "tests/support/background_process.h"
#include "tests/support/serve_only_sidecar.h"
#include "tests/support/socket_client.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using qor::test::BackgroundProcess;
using qor::test::frame_bytes;
using qor::test::present;
using qor::test::ProcessResult;
using qor::test::TempDir;

constexpr std::uint8_t PONG = 0x85;
constexpr std::uint8_t ENTRY = 0x83;
constexpr std::uint8_t NOT_FOUND = 0xFE;

// Runs the JVM with `args` (options, then what to run). A JVM still running
// after a minute fails the test instead of hanging it. The locale is UTF-8,
// so that non-ASCII arguments and output pass unchanged.
ProcessResult run_java(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QOR_JAVA, "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  TempDir output;
  BackgroundProcess loader(qor::test::through_env(argv, qor::test::in_tool_locale()), output.path());
  auto result = loader.wait_for_exit(60s);
  if (!result) return {.exit_status = -1, .err = "the loader still ran after a minute"};
  return *result;
}

// Runs the loader's command line with the JVM options first.
ProcessResult run_loader(const std::vector<std::string>& args, const std::vector<std::string>& jvm_options = {}) {
  std::vector<std::string> java_args = jvm_options;
  java_args.insert(java_args.end(), {"-jar", QOR_LOADER_JAR});
  java_args.insert(java_args.end(), args.begin(), args.end());
  return run_java(java_args);
}

struct Case {
  const char* name;
  std::vector<std::string> args;  // the loader's arguments, with or without the pipe name (see each table)
  int status;
  std::string out;
  std::string err;
};

void expect_outcome(const Case& c, const ProcessResult& result) {
  EXPECT_EQ(result.exit_status, c.status) << c.name << ": " << result.err;
  EXPECT_EQ(result.out, c.out) << c.name;
  EXPECT_EQ(result.err, c.err) << c.name;
}

// The loader against the program in serve-only mode.
class LoaderServeOnly : public qor::test::ServeOnlySidecar {
 protected:
  ProcessResult loader(std::vector<std::string> args) {
    args.insert(args.begin(), socket_path_);
    return run_loader(args);
  }
};

TEST_F(LoaderServeOnly, ReportsPingNotFoundAndBadRequestClearly) {
  const std::string zip = (dir_ / "out.zip").string();
  const Case cases[] = {
      {"ping", {"ping"}, 0, "pong\n", ""},
      {"manifest of the empty store", {"manifest"}, 3, "",
       "loader: not found: manifest (the sidecar serves no package)\n"},
      {"missing entry", {"entry", "demo.hello", "com/example/Hello.class"}, 3, "",
       "loader: not found: entry \"com/example/Hello.class\" of mod \"demo.hello\"\n"},
      {"entry without a mod id", {"entry", "", "a.txt"}, 4, "",
       "loader: bad request: the sidecar rejected entry \"a.txt\" of mod \"\" as malformed\n"},
      {"entry without a path", {"entry", "demo.hello", ""}, 4, "",
       "loader: bad request: the sidecar rejected entry \"\" of mod \"demo.hello\" as malformed\n"},
      {"missing mod archive", {"archive", "demo.hello", zip}, 3, "",
       "loader: not found: archive of mod \"demo.hello\"\n"},
      {"archive without a mod id", {"archive", "", zip}, 4, "",
       "loader: bad request: the sidecar rejected archive of mod \"\" as malformed\n"},
      {"class in no mod and not on the class path", {"run", "demo.hello", "com.example.Hello"}, 3, "",
       "loader: not found: class com.example.Hello in mod \"demo.hello\" or on the class path\n"},
      {"class from a mod without an id", {"run", "", "com.example.Hello"}, 4, "",
       "loader: bad request: the sidecar rejected entry \"com/example/Hello.class\" of mod \"\" as malformed\n"},
  };
  for (const Case& c : cases) expect_outcome(c, loader(c.args));
  EXPECT_FALSE(present(zip)) << "no archive file for a failed request";
  sidecar_->send_signal(SIGTERM);
  expect_orderly_exit();
}

TEST_F(LoaderServeOnly, ShutdownMakesTheSidecarExit0) {
  expect_outcome({"shutdown", {}, 0, "the sidecar is stopping\n", ""}, loader({"shutdown"}));
  expect_orderly_exit();
}

TEST(LoaderCommandLine, UsageAndConnectionFailures) {
  TempDir dir;
  const std::string missing = (dir / "nobody.sock").string();
  const std::string bare = "qor-loader-test-" + std::to_string(::getpid()) + "-absent";
  const Case cases[] = {
      {"no socket at the path", {missing, "ping"}, 1, "",
       "loader: cannot connect to the sidecar at " + missing + ": No such file or directory\n"},
      {"a bare pipe name lives in /tmp", {bare, "ping"}, 1, "",
       "loader: cannot connect to the sidecar at /tmp/" + bare + ".sock: No such file or directory\n"},
  };
  for (const Case& c : cases) expect_outcome(c, run_loader(c.args));
  expect_outcome({"no time limit", {}, 2, "", "loader: the timeout must be a positive number of ms\n"},
                 run_loader({missing, "ping"}, {"-Dqor.loader.timeoutMs=0"}));
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {missing, "frobnicate"},
                                              {missing, "entry", "mod"}, {missing, "ping", "extra"}}) {
    const auto result = run_loader(args);
    EXPECT_EQ(result.exit_status, 2) << testing::PrintToString(args);
    EXPECT_EQ(result.err.rfind("usage: ", 0), 0u) << result.err;
  }
}

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 30'000) > 0;
}

bool read_exact(int fd, char* out, std::size_t size) {
  for (ssize_t n = 0; size > 0; out += n, size -= static_cast<std::size_t>(n)) {
    if (!readable(fd) || (n = ::read(fd, out, size)) <= 0) return false;
  }
  return true;
}

// One request frame, byte for byte; nothing when the stream ends or stays
// silent for 30 s.
std::optional<std::string> read_request(int fd) {
  std::string frame(10, '\0');
  if (!read_exact(fd, frame.data(), 10)) return std::nullopt;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[6 + i])) << (8 * i);
  frame.resize(10 + length);
  if (!read_exact(fd, frame.data() + 10, length)) return std::nullopt;
  return frame;
}

// A listening socket at `path`, or -1 after a test failure.
int listen_at(const std::string& path, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer at a socket path that answers one connection from a script: each
// request frame is handed to `respond`, whose bytes are written back one at a
// time (so the loader sees the reply in many short reads); nullopt says
// nothing and waits for the loader to leave. With `Then::close` the
// connection ends after the first reply; with `Then::close_each` too, and
// the next connection is accepted, one after another, for as long as the
// test keeps the peer. Every wait is bounded.
class ScriptedSidecar {
 public:
  using Respond = std::function<std::optional<std::string>(std::uint8_t type, const std::string& payload)>;
  enum class Then { close, close_each, serve_on };

  ScriptedSidecar(const std::string& path, Respond respond, Then then)
      : respond_(std::move(respond)), then_(then), listen_fd_(listen_at(path, 1)) {
    if (listen_fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSidecar() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  ScriptedSidecar(const ScriptedSidecar&) = delete;
  ScriptedSidecar& operator=(const ScriptedSidecar&) = delete;

  // The request frames received, byte for byte. Call after the loader ended.
  const std::vector<std::string>& requests() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve() {
    do {
      const int fd = accept_next();
      if (fd < 0) return;
      answer(fd);
    } while (then_ == Then::close_each);
  }

  // The next connection; -1 after 30 s without one, or once the test is done.
  int accept_next() {
    for (int waited = 0; waited < 300 && !done_; ++waited) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 100) > 0) return ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    return -1;
  }

  void answer(int fd) {
    while (auto request = read_request(fd)) {
      requests_.push_back(*request);
      const auto reply = respond_(static_cast<std::uint8_t>((*request)[4]), request->substr(10));
      if (!reply) {
        char byte;
        while (readable(fd) && ::read(fd, &byte, 1) > 0) {
        }
        break;
      }
      for (char byte : *reply) {
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(1ms);
      }
      if (then_ != Then::serve_on) break;
    }
    ::close(fd);
  }

  Respond respond_;
  Then then_;
  int listen_fd_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::string> requests_;
};

std::string header_with_length(std::uint8_t type, std::uint32_t length) {
  std::string header = frame_bytes(type, "");
  for (int i = 0; i < 4; ++i) header[6 + i] = static_cast<char>(length >> (8 * i));
  return header;
}

TEST(LoaderAgainstAScriptedPeer, ReportsRepliesASoundSidecarNeverSends) {
  struct Reply {
    const char* name;
    std::optional<std::string> bytes;
    int status;
    std::string out;
    std::string err;
  };
  const Reply replies[] = {
      {"a pong in one-byte pieces", frame_bytes(PONG, "ping"), 0, "pong\n", ""},
      {"wrong magic", "QORX" + frame_bytes(PONG, "ping").substr(4), 1, "",
       "loader: protocol error: the reply to ping does not start with QORC\n"},
      {"flags 8", frame_bytes(PONG, "ping", 8), 1, "", "loader: protocol error: malformed reply header to ping\n"},
      {"length over the limit", header_with_length(PONG, 0x70800001), 1, "",
       "loader: protocol error: malformed reply header to ping\n"},
      {"stream ends inside the payload", frame_bytes(PONG, "ping").substr(0, 12), 1, "",
       "loader: the sidecar closed the connection before its whole reply arrived\n"},
      {"connection ends without a reply", "", 1, "",
       "loader: the sidecar closed the connection before its whole reply arrived\n"},
      {"the reply to another request", frame_bytes(ENTRY, "ping"), 1, "",
       "loader: protocol error: reply 0x83 to request 0x05 (ping)\n"},
      {"a changed echo", frame_bytes(PONG, "pinG"), 1, "", "loader: protocol error: wrong echo\n"},
      {"silence", std::nullopt, 1, "", "loader: the sidecar did not answer within 300 ms\n"},
  };
  for (const Reply& r : replies) {
    TempDir dir;
    const std::string path = (dir / "peer.sock").string();
    ScriptedSidecar peer(path, [&](std::uint8_t, const std::string&) { return r.bytes; },
                         ScriptedSidecar::Then::close);
    expect_outcome({r.name, {}, r.status, r.out, r.err},
                   run_loader({path, "ping"}, {"-Dqor.loader.timeoutMs=300"}));
  }
}

TEST(LoaderAgainstAScriptedPeer, SendsRequestsByteForByte) {
  // "módulo" is 6 characters but 7 bytes: the length field counts bytes.
  const std::string mod_id = "m\xC3\xB3" "dulo";
  const std::string n("\x07\x00", 2);
  struct Request {
    std::vector<std::string> args;
    std::string frame;
  };
  const Request requests[] = {
      {{"ping"}, frame_bytes(0x05, "ping")},
      {{"manifest"}, frame_bytes(0x02, "")},
      {{"entry", mod_id, "a/b.class"}, frame_bytes(0x03, n + mod_id + "a/b.class")},
      {{"archive", mod_id, "/nonexistent/out.zip"}, frame_bytes(0x06, n + mod_id)},
      {{"shutdown"}, frame_bytes(0xF0, "")},
  };
  for (const Request& r : requests) {
    TempDir dir;
    const std::string path = (dir / "peer.sock").string();
    ScriptedSidecar peer(path, [](std::uint8_t, const std::string&) { return frame_bytes(NOT_FOUND, ""); },
                         ScriptedSidecar::Then::close);
    std::vector<std::string> args{path};
    args.insert(args.end(), r.args.begin(), r.args.end());
    run_loader(args);
    EXPECT_EQ(peer.requests(), std::vector<std::string>{r.frame}) << r.args[0];
  }
}

TEST(LoaderAgainstAScriptedPeer, ListsTheManifest) {
  const std::string manifest =
      R"({"format":1,"mods":[{"entries":[{"is_class":true,"offset":64,"path":"com/example/Hello.class","size":540},)"
      R"({"is_class":false,"offset":604,"path":"assets/h\u00e9llo \"q\"\\.txt","size":33}],)"
      R"("id":"demo.hello","name":"Hello","pack_sha256":"ab12","version":"1.0"},)"
      R"({"entries":[],"id":"m\u00f3dulo \ud83d\ude00","name":"Other","version":""}]})";
  const Case cases[] = {
      {"manifest", {}, 0,
       "mod demo.hello \"Hello\" 1.0\n"
       "  com/example/Hello.class (class)\n"
       "  assets/h\xC3\xA9llo \"q\"\\.txt\n"
       "mod m\xC3\xB3" "dulo \xF0\x9F\x98\x80 \"Other\" \n",
       ""},
      {"{}", {}, 1, "", "loader: protocol error: the manifest is not a valid manifest document: no \"mods\" array\n"},
      {"{\"mods\":{}}", {}, 1, "",
       "loader: protocol error: the manifest is not a valid manifest document: \"mods\" has the wrong type\n"},
      {"{\"mods\":[1]}", {}, 1, "",
       "loader: protocol error: the manifest is not a valid manifest document: expected an object\n"},
      {"{\"mods\":[]", {}, 1, "",
       "loader: protocol error: the manifest is not a valid manifest document: expected '}' at character 10\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = (dir / "peer.sock").string();
    const std::string json = c.status == 0 ? manifest : c.name;
    ScriptedSidecar peer(path, [&](std::uint8_t, const std::string&) { return frame_bytes(0x82, json); },
                         ScriptedSidecar::Then::close);
    expect_outcome(c, run_loader({path, "manifest"}));
  }
}

// Compiles a mod's two classes, which also use a class of the loader's own
// jar (on the parent's class path), into `dir`; returns the class files by entry path.
std::map<std::string, std::string> compile_sample_mod(const TempDir& dir) {
  qor::test::write_file(dir / "Hello.java", R"(package com.example;
public class Hello {
  public static void main(String[] args) throws Exception {
    byte[] text = Hello.class.getResourceAsStream("/greeting.txt").readAllBytes();
    System.out.println(Greeting.of(new String(text, "UTF-8").strip(), args) + " via "
        + Hello.class.getClassLoader().getName() + ", parent class via "
        + qor.loader.Manifest.class.getClassLoader().getName());
  }
}
class Greeting {
  static String of(String text, String[] args) { return text + " " + String.join(" ", args); }
}
)");
  const auto javac = qor::test::run_tool({QOR_JAVAC, "--release", "17", "-cp", QOR_LOADER_JAR, "-d",
                                          (dir / "classes").string(), (dir / "Hello.java").string()});
  EXPECT_EQ(javac.exit_status, 0) << javac.err;
  std::map<std::string, std::string> entries;
  for (const char* path : {"com/example/Hello.class", "com/example/Greeting.class"}) {
    entries[path] = qor::test::read_file(dir / "classes" / path);
  }
  return entries;
}

// Serves the entries of one mod to as many requests as the loader sends, on
// one connection, or with Then::close_each one request per connection.
std::unique_ptr<ScriptedSidecar> serve_mod(const std::string& path, const std::string& mod_id,
                                           std::map<std::string, std::string> entries,
                                           ScriptedSidecar::Then then = ScriptedSidecar::Then::serve_on) {
  return std::make_unique<ScriptedSidecar>(
      path,
      [mod_id, entries = std::move(entries)](std::uint8_t type, const std::string& payload) {
        const auto found = entries.find(payload.substr(2 + mod_id.size()));
        const bool served = type == 0x03 && payload.substr(2, mod_id.size()) == mod_id && found != entries.end();
        return served ? frame_bytes(ENTRY, found->second) : frame_bytes(NOT_FOUND, "");
      },
      then);
}

TEST(LoaderAgainstAScriptedPeer, RunsAClassFromTheModAndFallsBackToTheParent) {
  TempDir dir;
  auto entries = compile_sample_mod(dir);
  entries["greeting.txt"] = "hello from a resource\n";
  const std::string path = (dir / "peer.sock").string();
  const auto peer = serve_mod(path, "demo.hello", entries);
  expect_outcome({"run", {}, 0, "hello from a resource a b via sidecar, parent class via app\n", ""},
                 run_loader({path, "run", "demo.hello", "com.example.Hello", "a", "b"}));
  const std::string fallback = frame_bytes(0x03, std::string("\x0a\x00", 2) + "demo.helloqor/loader/Manifest.class");
  EXPECT_EQ(std::count(peer->requests().begin(), peer->requests().end(), fallback), 1)
      << "the parent's class was asked of the mod first, once";
}

// A sidecar may close a pooled connection while it sits idle (it makes room
// so when all its connections are taken): each request that finds its
// connection ended before any reply byte is sent again over a new one.
TEST(LoaderAgainstAScriptedPeer, SendsARequestAgainWhenItsIdleConnectionWasEnded) {
  TempDir dir;
  auto entries = compile_sample_mod(dir);
  entries["greeting.txt"] = "hello from a resource\n";
  const std::string path = (dir / "peer.sock").string();
  const auto peer = serve_mod(path, "demo.hello", entries, ScriptedSidecar::Then::close_each);
  expect_outcome({"run", {}, 0, "hello from a resource a b via sidecar, parent class via app\n", ""},
                 run_loader({path, "run", "demo.hello", "com.example.Hello", "a", "b"}));
  EXPECT_EQ(peer->requests().size(), 4u) << "Hello, its resource, Greeting and the parent's class, once each";
}

TEST(LoaderAgainstAScriptedPeer, ReportsAClassThatCannotRun) {
  TempDir dir;
  const auto entries = compile_sample_mod(dir);
  struct Broken {
    const char* name;
    std::function<void(std::map<std::string, std::string>&)> change;
    int status;
    std::string err_start;
  };
  const Broken cases[] = {
      {"class file with a flipped magic byte", [](auto& mod) { mod["com/example/Hello.class"][0] ^= 1; }, 1,
       "loader: cannot load class com.example.Hello: java.lang.ClassFormatError: Incompatible magic value"},
      {"main fails: its resource is missing", [](auto&) {}, 5, "java.lang.NullPointerException"},
  };
  for (const Broken& c : cases) {
    auto mod = entries;
    c.change(mod);
    const std::string path = (dir / "peer.sock").string();
    const auto peer = serve_mod(path, "demo.hello", mod);
    const auto result = run_loader({path, "run", "demo.hello", "com.example.Hello"});
    EXPECT_EQ(result.exit_status, c.status) << c.name << ": " << result.err;
    EXPECT_EQ(result.err.rfind(c.err_start, 0), 0u) << c.name << ": " << result.err;
    peer->requests();
    std::filesystem::remove(path);
  }
}

// Classes com.example.C0 to C{count - 1}, each with a static name() that
// returns its simple name, compiled into `dir`; the class files by entry path.
std::map<std::string, std::string> compile_numbered_classes(const TempDir& dir, int count) {
  std::vector<std::string> javac{QOR_JAVAC, "--release", "17", "-d", (dir / "classes").string()};
  for (int i = 0; i < count; ++i) {
    const std::string name = "C" + std::to_string(i);
    qor::test::write_file(dir / (name + ".java"), "package com.example;\npublic class " + name +
                                                      " {\n  public static String name() { return \"" + name +
                                                      "\"; }\n}\n");
    javac.push_back((dir / (name + ".java")).string());
  }
  const auto compiled = qor::test::run_tool(javac);
  EXPECT_EQ(compiled.exit_status, 0) << compiled.err;
  std::map<std::string, std::string> entries;
  for (int i = 0; i < count; ++i) {
    const std::string path = "com/example/C" + std::to_string(i) + ".class";
    entries[path] = qor::test::read_file(dir / "classes" / path);
  }
  return entries;
}

// A program that loads the named classes of one mod on THREADS threads at
// once, through one client and one SidecarClassLoader, and prints for each
// class its name() and its loader's name, then whether the loader is
// parallel capable and how many connections the client opened. Usage:
// ParallelLoad SOCKET MOD THREADS CLASS...
constexpr const char* PARALLEL_LOAD = R"(import java.nio.file.Path;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import qor.loader.SidecarClassLoader;
import qor.loader.SidecarClient;

public class ParallelLoad {
  public static void main(String[] args) throws Exception {
    int threads = Integer.parseInt(args[2]);
    List<String> names = List.of(args).subList(3, args.length);
    String[] lines = new String[names.size()];
    try (SidecarClient client = SidecarClient.connect(Path.of(args[0]), 30_000)) {
      SidecarClassLoader loader = new SidecarClassLoader(client, List.of(args[1]), ParallelLoad.class.getClassLoader());
      CyclicBarrier start = new CyclicBarrier(threads);
      Thread[] workers = new Thread[threads];
      for (int t = 0; t < threads; ++t) {
        int first = t;
        workers[t] = new Thread(() -> {
          try {
            start.await();
            for (int i = first; i < names.size(); i += threads) {
              Class<?> loaded = Class.forName(names.get(i), true, loader);
              lines[i] = loaded.getMethod("name").invoke(null) + " by " + loaded.getClassLoader().getName();
            }
          } catch (Exception e) {
            lines[first] = "failed: " + e;
          }
        });
        workers[t].start();
      }
      for (Thread worker : workers) worker.join();
      for (String line : lines) System.out.println(line);
      System.out.println("parallel capable: " + loader.isRegisteredAsParallelCapable());
      System.out.println("connections: " + client.connectionsOpened());
    }
  }
}
)";

// Runs ParallelLoad, compiled into `dir`, against the socket at `path`: the
// classes C0 to C{count - 1} of mod `mod_id` on `threads` threads.
ProcessResult run_parallel_load(const TempDir& dir, const std::string& path, const std::string& mod_id, int count,
                                int threads) {
  qor::test::write_file(dir / "ParallelLoad.java", PARALLEL_LOAD);
  const auto javac = qor::test::run_tool({QOR_JAVAC, "--release", "17", "-cp", QOR_LOADER_JAR, "-d",
                                          (dir / "driver").string(), (dir / "ParallelLoad.java").string()});
  EXPECT_EQ(javac.exit_status, 0) << javac.err;
  std::vector<std::string> args{"-cp", std::string(QOR_LOADER_JAR) + ":" + (dir / "driver").string(), "ParallelLoad",
                                path, mod_id, std::to_string(threads)};
  for (int i = 0; i < count; ++i) args.push_back("com.example.C" + std::to_string(i));
  return run_java(args);
}

// What ParallelLoad prints when every class loads, up to its connection count.
std::string loaded_classes(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += "C" + std::to_string(i) + " by sidecar\n";
  return out + "parallel capable: true\nconnections: ";
}

// A peer that serves the entries of one mod on any number of connections,
// each on its own thread, but holds every reply until `gather` requests wait
// at the same time (at most 5 s): requests sent one after another never get
// there.
class GatheringSidecar {
 public:
  GatheringSidecar(const std::string& path, std::map<std::string, std::string> entries, int gather)
      : entries_(std::move(entries)), gather_(gather), listen_fd_(listen_at(path, 64)) {
    if (listen_fd_ >= 0) accepting_ = std::jthread([this](std::stop_token stop) { accept_all(stop); });
  }
  ~GatheringSidecar() {
    accepting_ = {};  // joins, then the connections' threads end with their clients
    connections_.clear();
    ::close(listen_fd_);
  }
  GatheringSidecar(const GatheringSidecar&) = delete;
  GatheringSidecar& operator=(const GatheringSidecar&) = delete;

  bool gathered() {
    std::lock_guard lock(mutex_);
    return gathered_;
  }

 private:
  void accept_all(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    while (const auto request = read_request(fd)) {
      const std::string path = request->substr(12 + static_cast<unsigned char>((*request)[10]));
      {
        std::unique_lock lock(mutex_);
        if (++waiting_ >= gather_) gathered_ = true;
        all_waiting_.notify_all();
        all_waiting_.wait_for(lock, 5s, [this] { return gathered_; });
      }
      const auto found = entries_.find(path);
      const std::string reply = found == entries_.end() ? frame_bytes(NOT_FOUND, "") : frame_bytes(ENTRY, found->second);
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
    }
    ::close(fd);
  }

  const std::map<std::string, std::string> entries_;
  const int gather_;
  const int listen_fd_;
  std::mutex mutex_;
  std::condition_variable all_waiting_;
  int waiting_ = 0;       // guarded by mutex_
  bool gathered_ = false;  // guarded by mutex_
  std::vector<std::jthread> connections_;  // touched by the accepting thread only, until it is joined
  std::jthread accepting_;
};

TEST(LoaderAgainstAScriptedPeer, LoadsClassesFromEightThreadsAtOnceOverItsPool) {
  TempDir dir;
  const std::string path = (dir / "peer.sock").string();
  GatheringSidecar peer(path, compile_numbered_classes(dir, 8), 8);
  const auto result = run_parallel_load(dir, path, "demo.many", 8, 8);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, loaded_classes(8) + "8\n") << result.err;
  EXPECT_TRUE(peer.gathered()) << "the eight requests were never in flight at the same time";
}

// "--full" started the way a launcher starts it, against the stand-in backend
// that offers one package holding the sample mod (its classes and a resource)
// and a second mod; the loader then works through the socket.
class LoaderProduction : public testing::Test {
 protected:
  void SetUp() override {
    qor::bundle::test::TestMod hello{"demo.hello", {}};
    for (auto& [path, content] : compile_sample_mod(dir_)) hello.files.push_back({path, content});
    hello.files.push_back({"greeting.txt", "hello from a resource\n"});
    start_sidecar({hello, {"demo.other", {{"other.txt", "x"}}}});
  }

  // Starts "--full" with a package of `mods` and waits until it serves.
  void start_sidecar(const std::vector<qor::bundle::test::TestMod>& mods) {
    const auto key = qor::bundle::test::session_key(3);
    const auto package = qor::bundle::test::write_package(key, mods);
    ASSERT_FALSE(package.empty());
    backend_.put_file("p.pkg", qor::as_text(package));
    backend_.set_script({{"routes",
                          {{"POST /api/vivivada/auth",
                            {{{"json",
                               {{"session_id", "s-1"},
                               {"session_key", qor::crypto::to_hex(key.bytes)},
                               {"bundle_url", backend_.base_url() + "/bundle/p"},
                               {"bundle_etag", "p"},
                               {"bundle_size", package.size()}}}}}},
                           {"GET /bundle/p", {{{"file", "p.pkg"}}}}}}});
    std::filesystem::create_directory(dir_ / "home");
    sidecar_ = std::make_unique<BackgroundProcess>(
        qor::test::through_env({qor::test::binary_path(), "--full", "--pipe-name", socket_path_, "--mojang-bearer",
                                "tok", "--instance-id", "inst-1", "--api-base", backend_.base_url()},
                               qor::test::launcher_environment(backend_, dir_ / "home")),
        dir_.path());
    ASSERT_TRUE(qor::test::wait_for_socket(socket_path_, 60s)) << "the sidecar never served";
  }

  ProcessResult loader(std::vector<std::string> args) {
    args.insert(args.begin(), socket_path_);
    return run_loader(args);
  }

  qor::test::StandInBackend backend_;
  TempDir dir_;
  const std::string socket_path_ = (dir_ / "sidecar.sock").string();
  std::unique_ptr<BackgroundProcess> sidecar_;
};

TEST_F(LoaderProduction, RunsAClassFromThePackageListsAndFetches) {
  const Case cases[] = {
      {"run", {"run", "demo.hello", "com.example.Hello", "a", "b"}, 0,
       "hello from a resource a b via sidecar, parent class via app\n", ""},
      {"manifest", {"manifest"}, 0,
       "mod demo.hello \"demo.hello\" 1.0\n"
       "  com/example/Greeting.class (class)\n"
       "  com/example/Hello.class (class)\n"
       "  greeting.txt\n"
       "mod demo.other \"demo.other\" 1.0\n"
       "  other.txt\n",
       ""},
      {"entry", {"entry", "demo.hello", "greeting.txt"}, 0, "hello from a resource\n", ""},
      {"missing entry", {"entry", "demo.hello", "com/example/Missing.class"}, 3, "",
       "loader: not found: entry \"com/example/Missing.class\" of mod \"demo.hello\"\n"},
      {"class of another mod", {"run", "demo.other", "com.example.Hello"}, 3, "",
       "loader: not found: class com.example.Hello in mod \"demo.other\" or on the class path\n"},
  };
  for (const Case& c : cases) expect_outcome(c, loader(c.args));

  const std::string zip = (dir_ / "hello.zip").string();
  ASSERT_EQ(loader({"archive", "demo.hello", zip}).exit_status, 0);
  EXPECT_EQ(qor::test::run_tool({"/usr/bin/unzip", "-Z1", zip}).out,
            "com/example/Greeting.class\ncom/example/Hello.class\ngreeting.txt\n");
  EXPECT_EQ(qor::test::run_tool({"/usr/bin/unzip", "-p", zip, "greeting.txt"}).out, "hello from a resource\n");

  expect_outcome({"shutdown", {}, 0, "the sidecar is stopping\n", ""}, loader({"shutdown"}));
  const auto result = sidecar_->wait_for_exit(20s);
  ASSERT_TRUE(result.has_value()) << "the sidecar still runs";
  EXPECT_EQ(result->exit_status, 0) << result->err;
  EXPECT_TRUE(result->out.ends_with("VUZIVOZA_ZIDAZ pipe=" + socket_path_ + "\n")) << result->out;
  EXPECT_FALSE(present(socket_path_));
}

// The same with a package of many classes, loaded from many threads at once.
class LoaderProductionParallel : public LoaderProduction {
 protected:
  void SetUp() override {
    qor::bundle::test::TestMod many{"demo.many", {}};
    for (auto& [path, content] : compile_numbered_classes(dir_, CLASSES)) many.files.push_back({path, content});
    start_sidecar({many});
  }

  static constexpr int CLASSES = 64;
};

TEST_F(LoaderProductionParallel, LoadsClassesFromEightThreadsThroughThePool) {
  const auto result = run_parallel_load(dir_, socket_path_, "demo.many", CLASSES, 8);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string expected = loaded_classes(CLASSES);
  ASSERT_EQ(result.out.substr(0, expected.size()), expected) << result.err;
  const int connections = std::stoi(result.out.substr(expected.size()));
  EXPECT_GE(connections, 1);
  EXPECT_LE(connections, 8) << "the pool opens one connection per concurrent request at most";
}

}  // namespace
