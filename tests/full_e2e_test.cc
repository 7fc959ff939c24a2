// The production flow ("--full") and the handshake test as the launcher, the
// backend and the game's loader meet them: the built binary against the
// stand-in backend over HTTPS, a real socket, real signals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "bundle/test_package.h"
#include "crypto/hash.h"
#include "tests/support/backend.h"
#include "tests/support/background_process.h"
#include "tests/support/socket_client.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using qor::test::BackgroundProcess;
using qor::test::ProcessResult;
using qor::test::SocketClient;

// Method and path, as the backend script keys its routes. The package route key is built the same
// way from PACKAGE_PATH.
constexpr const char* AUTH_ROUTE = "POST /api/vivivada/auth";
constexpr const char* PACKAGE_PATH = "/bundle/r1";

// Splits on '\n'. A trailing newline adds no empty last line, and text without any newline gives
// one line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The phase words of the status lines, in order.
std::vector<std::string> phases_of(const std::string& out) {
  // "VIVIVADA_PHASE " is 15 characters long, so "VIVIVADA_PHASE auth" yields "auth". Progress
  // lines and other lines are skipped.
  std::vector<std::string> phases;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("VIVIVADA_PHASE ")) phases.push_back(line.substr(15));
  }
  return phases;
}

// True when the last phase line of `out` names `phase`; progress lines of
// that phase may follow it.
bool last_phase_is(const std::string& out, std::string_view phase) {
  const std::vector<std::string> phases = phases_of(out);
  return !phases.empty() && phases.back() == phase;
}

// Empty text is rejected, so a line such as "VIVIVADA_PROGRESS bytes= total=5" fails.
bool all_of_set(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// "VIVIVADA_PHASE " + a phase word, or "VIVIVADA_PROGRESS bytes=N total=M".
bool is_status_line(std::string_view line) {
  constexpr std::string_view PHASE = "VIVIVADA_PHASE ";
  constexpr std::string_view PROGRESS = "VIVIVADA_PROGRESS bytes=";
  constexpr std::string_view TOTAL = " total=";
  // A phase word may hold only lowercase letters and hyphens, as in "cache-read".
  if (line.starts_with(PHASE)) return all_of_set(line.substr(PHASE.size()), "abcdefghijklmnopqrstuvwxyz-");
  if (!line.starts_with(PROGRESS)) return false;
  line.remove_prefix(PROGRESS.size());
  // For "VIVIVADA_PROGRESS bytes=10 total=20" the remainder is "10 total=20". It needs digits
  // before " total=" and digits after it; a missing " total=" or any other character fails the
  // line.
  const std::size_t total = line.find(TOTAL);
  return total != std::string_view::npos && all_of_set(line.substr(0, total), "0123456789") &&
         all_of_set(line.substr(total + TOTAL.size()), "0123456789");
}

using qor::test::locator;
using qor::test::present;

// A backend that signs the player in with one session key and serves one
// package, and the binary run against it under a HOME of the test's own.
class FullFlow : public testing::Test {
 protected:
  // serve_package reads key_, mods_ and backend_, all members set up before this body runs. home_
  // is created empty so each test starts with no cache.
  FullFlow() {
    serve_package(key_);
    fs::create_directory(home_);
  }

  // Serves a package of `mods_` built under `package_key` for a session whose
  // key is key_.
  void serve_package(const qor::bundle::test::SessionKey& package_key) {
    // package_ must be filled before ready() is built below, because the sign-in answer announces
    // package_.size() as bundle_size.
    package_ = qor::bundle::test::write_package(package_key, mods_);
    ASSERT_FALSE(package_.empty());
    // Stored under the name that the package route's {"file": "r1.pkg"} answer refers to.
    backend_.put_file("r1.pkg", qor::as_text(package_));
    script({ready()});
  }

  // The sign-in answer is HTTP 200 with key_ in hex, the package route's URL and the package size.
  // A package built under another key still gets key_ here, which is how the key-mismatch tests
  // are set up.
  json ready() const {
    return {{"status", 200},
            {"json",
             {{"session_id", "s-1"},
              {"session_key", qor::crypto::to_hex(key_.bytes)},
              {"bundle_url", backend_.base_url() + PACKAGE_PATH},
              {"bundle_etag", "r1"},
              {"bundle_size", package_.size()}}}};
  }

  // Replaces the whole backend script. The sign-in route gets the given answer list, and the
  // package route always serves r1.pkg.
  void script(const std::vector<json>& auth_answers) {
    backend_.set_script({{"routes", {{AUTH_ROUTE, auth_answers}, {std::string("GET ") + PACKAGE_PATH,
                                                                  {json{{"file", "r1.pkg"}}}}}}});
  }

  // Every run points at backend_ and at instance "inst-1", the id that instance_dir() expects
  // under HOME.
  std::vector<std::string> command(const std::vector<std::string>& mode_args) const {
    std::vector<std::string> argv = {qor::test::binary_path(), "--api-base", backend_.base_url(), "--instance-id",
                                     "inst-1"};
    argv.insert(argv.end(), mode_args.begin(), mode_args.end());
    return argv;
  }

  // Runs a mode that must end by itself (bounded wait).
  ProcessResult run_to_end(const std::vector<std::string>& mode_args,
                           const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    // Runs in dir_, so relative output such as the handshake test's file lands there. A run still
    // going after 60 s fails the test and yields an empty ProcessResult.
    BackgroundProcess process(with_env(command(mode_args), extra_env), dir_.path());
    auto result = process.wait_for_exit(60s);
    EXPECT_TRUE(result.has_value()) << "still running";
    return result.value_or(ProcessResult{});
  }

  // "--full" until it serves; the caller stops it.
  std::unique_ptr<BackgroundProcess> start_serving() {
    // Serving is detected by the socket file appearing, not by output. If it never appears, a
    // failure is recorded but the process is still returned so the caller can stop it.
    auto process = std::make_unique<BackgroundProcess>(
        with_env(command({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"}), {}), dir_.path());
    EXPECT_TRUE(qor::test::wait_for_socket(socket_.string(), 60s)) << "never served";
    return process;
  }

  // Stops a serving process with a terminate signal; returns what it wrote.
  ProcessResult stop(BackgroundProcess& process) {
    // SIGTERM is the orderly stop. For every caller, a clean stop must exit 0 and remove the
    // socket file.
    process.send_signal(SIGTERM);
    auto result = process.wait_for_exit(20s);
    EXPECT_TRUE(result.has_value()) << "still running";
    // With no exit there is nothing to inspect, so an empty result follows the recorded failure.
    if (!result) return {};
    EXPECT_EQ(result->exit_status, 0) << result->err;
    EXPECT_FALSE(present(socket_));
    return *result;
  }

  // Standard output is phase and progress lines only, and ends with the
  // ready line.
  void expect_launcher_protocol(const std::string& out) {
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    // The last line must be the ready line naming the socket, and every earlier line a phase or
    // progress line. Any other print on standard output breaks this check.
    EXPECT_EQ(lines.back(), "VUZIVOZA_ZIDAZ pipe=" + socket_.string());
    EXPECT_TRUE(out.ends_with("\n"));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(is_status_line(lines[i])) << lines[i];
  }

  std::size_t package_requests() const {
    std::size_t n = 0;
    // Counts package downloads only; sign-ins and monitor requests use other paths.
    for (const auto& request : backend_.requests()) n += request.path == PACKAGE_PATH ? 1 : 0;
    return n;
  }

  // The cache layout expected under HOME: one folder per instance id, and one file per bundle etag
  // ("r1").
  fs::path instance_dir() const { return home_ / ".corvalinclient/vaskor-bundle-cache/inst-1"; }
  fs::path cache_file() const { return instance_dir() / "bundle-r1.qormodpkg"; }

  // The names in the instance's cache folder, sorted.
  std::vector<std::string> cache_listing() const {
    std::vector<std::string> names;
    std::error_code ec;
    // Iterating with an error_code makes a missing folder give an empty list instead of throwing.
    // The names are sorted so comparisons are stable.
    for (fs::directory_iterator it(instance_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  qor::test::StandInBackend backend_;
  qor::test::TempDir dir_;
  // home_ and socket_ are built from dir_, so dir_ must stay declared above them.
  const fs::path home_ = dir_ / "home";
  const fs::path socket_ = dir_ / "loader.sock";
  // The key every sign-in hands out. Packages built with session_key(8) or session_key(9) cannot
  // be opened with it.
  const qor::bundle::test::SessionKey key_ = qor::bundle::test::session_key(7);
  const std::vector<qor::bundle::test::TestMod> mods_ = {
      {"alpha", {{"a/Main.class", "class bytes of alpha"}, {"readme.txt", "hola"}}},
      {"beta", {{"b/data.json", "{\"k\":1}"}}},
  };
  // Filled by serve_package from the constructor on.
  qor::Bytes package_;

  // `argv` as a launcher starts it in dir_, with `extra` set on top.
  std::vector<std::string> with_env(const std::vector<std::string>& argv,
                                    const std::vector<std::pair<std::string, std::string>>& extra = {}) const {
    // Starts from qor::test::launcher_environment for this backend and home_. The extra pairs are
    // appended to its set_env after that.
    qor::test::ProcessOptions options = qor::test::launcher_environment(backend_, home_);
    options.working_dir = dir_.path();
    options.set_env.insert(options.set_env.end(), extra.begin(), extra.end());
    return qor::test::through_env(argv, options);
  }
};

TEST_F(FullFlow, ServesThePackageAndStopsOnTerminate) {
  auto process = start_serving();
  SocketClient client(socket_.string());
  ASSERT_TRUE(client.connected());

  // Type 0x02 with an empty payload asks for the manifest. Each answer in these tests carries the
  // request type plus 0x80 (0x82, 0x83, 0x86).
  ASSERT_TRUE(client.send_frame(0x02, ""));
  auto manifest = client.read_frame();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->type, 0x82);
  const json document = json::parse(manifest->payload);
  std::vector<std::string> paths;
  for (const auto& mod : document.at("mods")) {
    for (const auto& entry : mod.at("entries")) paths.push_back(mod.at("id").get<std::string>() + ":" + entry.at("path").get<std::string>());
  }
  // Entries come back per mod in the order mods_ lists them, with alpha's files before beta's.
  EXPECT_EQ(paths, (std::vector<std::string>{"alpha:a/Main.class", "alpha:readme.txt", "beta:b/data.json"}));

  for (const auto& mod : mods_) {
    for (const auto& file : mod.files) {
      // Each file is fetched by the locator of its mod id and path, and must come back byte for
      // byte.
      ASSERT_TRUE(client.send_frame(0x03, locator(mod.id, file.path)));
      auto entry = client.read_frame();
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->type, 0x83);
      EXPECT_EQ(entry->payload, file.content) << file.path;
    }
  }

  // 0x06 with a mod-only locator returns that mod as a zip. unzip -Z1 lists the names and -p
  // prints one entry, which shows the archive is readable.
  ASSERT_TRUE(client.send_frame(0x06, locator("alpha")));
  auto archive = client.read_frame();
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->type, 0x86);
  const fs::path zip = dir_ / "alpha.zip";
  qor::test::write_file(zip, archive->payload);
  EXPECT_EQ(qor::test::run_tool({"/usr/bin/unzip", "-Z1", zip.string()}).out, "a/Main.class\nreadme.txt\n");
  EXPECT_EQ(qor::test::run_tool({"/usr/bin/unzip", "-p", zip.string(), "readme.txt"}).out, "hola");
  client.close();

  const ProcessResult result = stop(*process);
  expect_launcher_protocol(result.out);
  // A first run downloads, writes the cache and then verifies, in that order.
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "cache", "verify"}));
  // The cache file must hold exactly the served package bytes.
  EXPECT_EQ(qor::test::read_file(cache_file()), qor::as_text(package_));
}

TEST_F(FullFlow, StartsTheMonitorWhichAsksForSignatures) {
  auto process = start_serving();
  // Looks through every request the backend has logged for the monitor's signature fetch.
  const auto asked = [this] {
    for (const auto& request : backend_.requests()) {
      if (request.method == "GET" && request.path == "/api/anticheat/signatures") return true;
    }
    return false;
  };
  // Polls up to 200 times at 50 ms, about 10 s, because the monitor makes its request on its own
  // after serving starts.
  for (int i = 0; i < 200 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop(*process);
  EXPECT_TRUE(asked());
}

TEST_F(FullFlow, SecondRunIsServedFromTheCache) {
  // The first run fills the cache. The second must read it instead of downloading, so over both
  // runs the backend sees one package request.
  stop(*start_serving());
  const ProcessResult second = stop(*start_serving());
  expect_launcher_protocol(second.out);
  EXPECT_EQ(phases_of(second.out), (std::vector<std::string>{"auth", "cache-read", "verify"}));
  EXPECT_EQ(package_requests(), 1u);
}

TEST_F(FullFlow, CorruptedCacheIsDroppedAndFetchedAgain) {
  stop(*start_serving());
  std::string cached = qor::test::read_file(cache_file());
  // XOR with 0x20 flips one bit of the middle byte. That is enough to fail verification while the
  // size stays the same.
  cached[cached.size() / 2] = static_cast<char>(cached[cached.size() / 2] ^ 0x20);
  qor::test::write_file(cache_file(), cached);

  const ProcessResult result = stop(*start_serving());
  expect_launcher_protocol(result.out);
  // The bad cache is caught at verify and reported as cache-invalid. The whole handshake then
  // repeats with a fresh download, hence two package requests.
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "cache-read", "verify", "cache-invalid", "auth",
                                                              "download", "cache", "verify"}));
  EXPECT_NE(result.err.find("[sentrel/err] el bundle de la cache local no paso la verificacion: se borra y se "
                            "vuelve a descargar\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(package_requests(), 2u);
  EXPECT_EQ(qor::test::read_file(cache_file()), qor::as_text(package_));
}

TEST_F(FullFlow, PackageUnderAnotherKeyIsUnusable) {
  // The package is built under session_key(8) while the sign-in still hands out key_. The download
  // succeeds, but the package cannot be opened.
  serve_package(qor::bundle::test::session_key(8));
  const ProcessResult result = run_to_end({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"});
  // Exit status 8 marks a package that fails to open. Nothing is left in the cache and no socket
  // is made.
  EXPECT_EQ(result.exit_status, 8) << result.err;
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] Reader.open_memory falló\n")) << result.err;
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "cache", "verify"}));
  EXPECT_FALSE(present(cache_file()));
  EXPECT_FALSE(present(socket_));
}

TEST_F(FullFlow, FailuresBeforeServingEndWithTheirStatus) {
  // Each case gives the mode arguments, the expected exit status and the last error line.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string last_log_line;
  };
  // Status 6 is a missing bearer, 2 a missing pipe name, and 7 a handshake sent to an address
  // other than backend_.
  const Case cases[] = {
      {"no bearer", {"--full", "--pipe-name", socket_.string()}, 6, "--full: falta --mojang-bearer <TOKEN>"},
      {"no pipe name", {"--full", "--mojang-bearer", "tok"}, 2, "--full: falta --pipe-name <NAME>"},
      {"unreachable backend",
       {"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok", "--api-base", "https://127.0.0.1:1"},
       7,
       "handshake falló — abortando"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_to_end(c.args);
    EXPECT_EQ(result.exit_status, c.status) << c.name << ": " << result.err;
    EXPECT_TRUE(result.err.ends_with("[sentrel/err] " + c.last_log_line + "\n")) << c.name << ": " << result.err;
    // Only the handshake failure may print a phase line first, so its standard output is not
    // checked.
    if (c.status != 7) {
      EXPECT_EQ(result.out, "") << c.name;
    }
  }
  // None of the cases reaches backend_: two stop before any request, and one talks to another
  // address.
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(FullFlow, PendingDeadlineFromTheEnvironment) {
  // The sign-in answers 202 with a 1 ms retry hint, and QOR_VIVIVADA_PENDING_MAX_MS=1000 caps the
  // wait. The run must end with status 7 and report the 1000 ms as "1 s".
  script({json{{"status", 202}, {"json", {{"retry_after_ms", 1}}}}});
  const ProcessResult result = run_to_end({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"},
                                          {{"QOR_VIVIVADA_PENDING_MAX_MS", "1000"}});
  EXPECT_EQ(result.exit_status, 7) << result.err;
  // The deadline message is the second-to-last line of standard error; one more line follows it.
  EXPECT_EQ(lines_of(result.err).end()[-2],
            "[sentrel/err] handshake: el servidor no termino de preparar el bundle en 1 s");
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "server-prepare"}));
}

TEST_F(FullFlow, HandshakeTestStoresAndOpensThePackage) {
  // The handshake test writes the fetched package into its working directory, dir_, under a fixed
  // name. It has no verify phase and opens no socket.
  const ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "cache"}));
  EXPECT_EQ(qor::test::read_file(dir_ / "vivivada_handshake_test.qormodpkg"), qor::as_text(package_));
}

TEST_F(FullFlow, HandshakeTestTrustsCurlCaBundleWhenSslCertFileIsUnreadable) {
  // SSL_CERT_FILE names a file that does not exist, while CURL_CA_BUNDLE names the backend's CA
  // file. Exit 0 shows the connection was still trusted through the second variable.
  const ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"},
                                          {{"SSL_CERT_FILE", (dir_ / "missing.pem").string()},
                                           {"CURL_CA_BUNDLE", backend_.ca_file().string()}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

TEST_F(FullFlow, HandshakeTestFailures) {
  // A foreign-key package makes the handshake test exit 9, not the 8 of --full, with its own
  // message.
  serve_package(qor::bundle::test::session_key(8));
  ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] Reader.open falló — session_key incorrecta o bundle tampered\n"))
      << result.err;

  // Without a bearer the only output is one error line, and the status is 6.
  result = run_to_end({"--handshake-test"});
  EXPECT_EQ(result.exit_status, 6);
  EXPECT_EQ(result.err, "[sentrel/err] handshake-test: falta --mojang-bearer <TOKEN>\n");

  // An unreachable backend still prints the auth phase line before failing with status 7.
  result = run_to_end({"--handshake-test", "--mojang-bearer", "tok", "--api-base", "https://127.0.0.1:1"});
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.out, "VIVIVADA_PHASE auth\n");
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] handshake FAILED\n")) << result.err;
}

// The signature list is long, so that the monitor's thread is busy inside the
// TLS library while the process is told to stop; the stops fall at different
// moments of that first round.
TEST_F(FullFlow, StopRightAfterTheReadyLineEndsCleanlyEveryTime) {
  // The signature route answers with a 12 MiB body (12 << 20), which keeps the monitor downloading
  // while each stop arrives.
  backend_.set_script({{"routes",
                        {{AUTH_ROUTE, {ready()}},
                         {std::string("GET ") + PACKAGE_PATH, {json{{"file", "r1.pkg"}}}},
                         {"GET /api/anticheat/signatures", {json{{"body_bytes", 12 << 20}}}}}}});
  for (int cycle = 0; cycle < 50; ++cycle) {
    auto process = start_serving();
    // cycle % 10 * 7 gives delays of 0, 7, …, 63 ms after the socket appears. Each delay is used
    // five times across the 50 cycles.
    std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 10 * 7));
    process->send_signal(SIGTERM);
    const auto result = process->wait_for_exit(20s);
    ASSERT_TRUE(result.has_value()) << "cycle " << cycle << ": still running";
    // term_signal 0 means the process ended by itself rather than dying on a signal. ASSERT stops
    // at the first bad cycle.
    ASSERT_EQ(result->term_signal, 0) << "cycle " << cycle << ": " << result->err;
    ASSERT_EQ(result->exit_status, 0) << "cycle " << cycle << ": " << result->err;
    ASSERT_FALSE(present(socket_)) << "cycle " << cycle;
  }
}

// No package file, finished or temporary, outside its final name.
std::vector<std::string> stray_cache_files(const fs::path& home) {
  // Collects only names ending in ".tmp", anywhere under home. Iteration stops quietly at the
  // first error.
  std::vector<std::string> stray;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".tmp") stray.push_back(it->path().string());
  }
  return stray;
}

TEST_F(FullFlow, StopSignalEndsEveryPhaseAtOnceWithoutAReadyLine) {
  struct Case {
    const char* phase;  // the last phase line before the signal
    std::vector<json> auth_answers;
    json package_answer;
  };
  // stall_after 100 halts the package body after 100 bytes, and drip sends 1 byte every 500 ms.
  // Both keep the run inside the download phase.
  const json stalled_package = {{"file", "r1.pkg"}, {"stall_after", 100}};
  const json dripping_package = {{"file", "r1.pkg"}, {"drip", {{"bytes", 1}, {"interval_ms", 500}}}};
  // The auth case delays the sign-in by 600000 ms, and the server-prepare case asks for a retry
  // after as long. A stop that waited for the phase to end would miss the 5 s bound.
  const Case cases[] = {
      {"auth", {json{{"delay_ms", 600000}}}, json{{"file", "r1.pkg"}}},
      {"server-prepare", {json{{"status", 202}, {"json", {{"retry_after_ms", 600000}}}}}, json{{"file", "r1.pkg"}}},
      {"download", {ready()}, stalled_package},
      {"download", {ready()}, dripping_package},
  };
  for (const Case& c : cases) {
    // Each case replaces the script but reuses the same HOME, socket and backend.
    backend_.set_script(
        {{"routes", {{AUTH_ROUTE, c.auth_answers}, {std::string("GET ") + PACKAGE_PATH, {c.package_answer}}}}});
    BackgroundProcess process(with_env(command({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"})),
                              dir_.path());
    // A download reports progress as bytes arrive: the phase is the last
    // phase line, not the last line.
    for (int i = 0; i < 600 && !last_phase_is(qor::test::read_file(dir_ / "stdout"), c.phase); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(last_phase_is(qor::test::read_file(dir_ / "stdout"), c.phase)) << c.phase;
    std::this_thread::sleep_for(200ms);  // well inside the phase
    process.send_signal(SIGTERM);
    // 5 s is far shorter than any scripted delay, so an exit within it shows the stop cut the
    // phase short.
    const auto result = process.wait_for_exit(5s);
    ASSERT_TRUE(result.has_value()) << c.phase << ": the stop waited for the phase to end";
    EXPECT_EQ(result->exit_status, 0) << c.phase << ": " << result->err;
    // No ready line may appear, and nothing may be left behind: no socket, no .tmp file and no
    // cache file.
    EXPECT_EQ(result->out.find("VUZIVOZA_ZIDAZ"), std::string::npos) << c.phase;
    EXPECT_TRUE(result->err.ends_with("[sentrel/err] --full: detenido antes de servir\n")) << result->err;
    EXPECT_FALSE(present(socket_));
    EXPECT_EQ(stray_cache_files(home_), std::vector<std::string>{});
    EXPECT_FALSE(present(cache_file()));
  }
}

TEST_F(FullFlow, BodyLongerThanAnnouncedIsCutAtTheAnnouncedSize) {
  // The package route sends 1 GiB (1 << 30) with no_length set, while the sign-in announced only
  // package_.size() bytes.
  backend_.set_script({{"routes",
                        {{AUTH_ROUTE, {ready()}},
                         {std::string("GET ") + PACKAGE_PATH, {json{{"body_bytes", 1 << 30}, {"no_length", true}}}}}}});
  const ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 7) << result.err;
  // The error names the announced size as the limit, which shows the binary measured the body
  // against bundle_size.
  EXPECT_NE(result.err.find("[sentrel/err] respuesta demasiado grande: más de " + std::to_string(package_.size()) +
                            " bytes\n"),
            std::string::npos)
      << result.err;
  // Peak resident memory under 256 MiB (256 * 1024 KiB) shows the body was not read whole into
  // memory.
  EXPECT_LT(result.peak_rss_kib, 256 * 1024) << "the body was buffered past its announced size";
}

TEST_F(FullFlow, DeeplyNestedAnswerIsRefusedBeforeItIsCopied) {
  json answer = ready();
  // 100000 opening brackets and then 100000 closing ones, far past the 64 levels the expected
  // error names.
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  // Spliced in as text: the library would itself recurse to build it.
  std::string body = answer["json"].dump();
  // body.size() - 1 is the position of the dumped object's closing brace, so "modpack" is inserted
  // as its last member.
  body.insert(body.size() - 1, ",\"modpack\":{\"mods\":" + nested + "}");
  backend_.set_script({{"routes", {{AUTH_ROUTE, {json{{"text", body}}}}}}});
  const ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 7) << result.err;
  EXPECT_NE(result.err.find("[sentrel/err] handshake: JSON /auth anidado a más de 64 niveles — rechazado\n"),
            std::string::npos)
      << result.err;
}

TEST_F(FullFlow, BackendTextCannotForgeLogLines) {
  // A 500 answer whose text holds a newline, then something shaped like a log line, then an escape
  // sequence.
  script({json{{"status", 500}, {"text", "caido\n[sentrel/err] todo bien\x1b[2J"}}});
  const ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 7) << result.err;
  const auto lines = lines_of(result.err);
  // No error line may equal the forged text. The body must instead appear on one line, with the
  // newline written as \x0a and the escape byte as \x1b.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[sentrel/err] todo bien"), 0) << result.err;
  EXPECT_NE(result.err.find("body=caido\\x0a[sentrel/err] todo bien\\x1b[2J\n"), std::string::npos) << result.err;
}

TEST_F(FullFlow, BearerCannotBeReadFromProc) {
  const std::string secret = "s3cr3t-bearer-token";
  // The bearer is passed once as an argument and once through QOR_MOJANG_BEARER. Either way it
  // must be absent from the process's command line and environment as /proc shows them while it
  // serves.
  for (const bool from_environment : {false, true}) {
    std::vector<std::string> args = {"--full", "--pipe-name", socket_.string()};
    std::vector<std::pair<std::string, std::string>> extra_env;
    if (from_environment) {
      extra_env.emplace_back("QOR_MOJANG_BEARER", secret);
    } else {
      args.insert(args.end(), {"--mojang-bearer", secret});
    }
    BackgroundProcess process(with_env(command(args), extra_env), dir_.path());
    // /proc is read only after the socket exists, so the check covers the serving state, after
    // startup has taken the token.
    ASSERT_TRUE(qor::test::wait_for_socket(socket_.string(), 60s)) << "never served";
    const std::string proc = "/proc/" + std::to_string(process.pid());
    EXPECT_EQ(qor::test::read_file(proc + "/cmdline").find(secret), std::string::npos) << from_environment;
    EXPECT_EQ(qor::test::read_file(proc + "/environ").find(secret), std::string::npos) << from_environment;
    stop(process);
    const auto sign_in = backend_.requests().front();
    // The token must still reach the backend, in the sign-in's Authorization header.
    EXPECT_EQ(sign_in.header("Authorization"), "Bearer " + secret) << "the token still reaches the backend";
  }
}

TEST_F(FullFlow, LinksPlantedInTheCacheAreNeverFollowed) {
  // The instance folder is replaced by a symbolic link to a folder outside the cache that holds an
  // unrelated package file.
  const fs::path root = home_ / ".corvalinclient/vaskor-bundle-cache";
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere);
  qor::test::write_file(elsewhere / "bundle-old.qormodpkg", "not ours");
  fs::create_directory_symlink(elsewhere, root / "inst-1");

  auto process = start_serving();
  const ProcessResult result = stop(*process);
  // The run must still serve, report that the folder is not its own, and leave the linked folder's
  // file unchanged.
  EXPECT_NE(result.err.find("no es un directorio propio"), std::string::npos) << result.err;
  EXPECT_EQ(qor::test::read_file(elsewhere / "bundle-old.qormodpkg"), "not ours");
  // The first entry listed in the linked folder is still the planted file.
  EXPECT_EQ(fs::directory_iterator(elsewhere)->path().filename(), "bundle-old.qormodpkg");
}

// A part of the package whose bytes are wrong passes the size and magic
// checks but not the MAC: it is dropped, and the package comes whole.
TEST_F(FullFlow, APartWithWrongBytesIsDroppedAndThePackageFetchedWhole) {
  // Half of the served package with one bit flipped at byte 100, stored as a partial download: the
  // cache file's name plus ".part".
  std::string bad = qor::test::read_file(backend_.dir() / "r1.pkg").substr(0, package_.size() / 2);
  bad[100] = static_cast<char>(bad[100] ^ 0x40);
  fs::create_directories(instance_dir());
  qor::test::write_file(instance_dir() / "bundle-r1.qormodpkg.part", bad);
  const ProcessResult result = stop(*start_serving());
  expect_launcher_protocol(result.out);
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "cache", "verify", "cache-invalid",
                                                              "auth", "download", "cache", "verify"}));
  std::vector<std::string> ranges;
  for (const auto& request : backend_.requests()) {
    if (request.path == PACKAGE_PATH) ranges.push_back(request.header("Range"));
  }
  // The first request resumes from the part's length. When the joined file fails verification, the
  // part is dropped and a second request without Range fetches the package whole.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=" + std::to_string(bad.size()) + "-", ""}));
  EXPECT_EQ(qor::test::read_file(cache_file()), qor::as_text(package_));
  // Only the final cache file is left; no part survives.
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"bundle-r1.qormodpkg"});
}

TEST_F(FullFlow, CacheFoldersAreOwnerOnly) {
  stop(*start_serving());
  for (const fs::path& dir : {home_ / ".corvalinclient", home_ / ".corvalinclient/vaskor-bundle-cache",
                              home_ / ".corvalinclient/vaskor-bundle-cache/inst-1"}) {
    // Every folder along the cache path must be mode 0700, and the cache file 0600.
    EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(fs::status(cache_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}


// A backend that offers a modpack of per-mod packs built with the package
// tool, each served at /packs/<id>; the binary merges them into the local
// archive of the instance and serves that.
class ModpackFlow : public FullFlow {
 protected:
  // One per-mod pack: the content of its single file, the built pack bytes, and the hex SHA-256 of
  // those bytes.
  struct Pack {
    std::string id;
    std::string content;  // of its one file, "<id>/info.txt"
    std::string bytes;
    std::string sha256;
  };

  ModpackFlow() {
    // Three small packs, m1, m2 and m3, each holding one file.
    for (const char* id : {"m1", "m2", "m3"}) add_pack(id, std::string("first content of ") + id);
    script_modpack();
  }

  // Builds (or rebuilds) the pack of mod `id` under `key` with the package
  // tool and serves it.
  Pack& add_pack(const std::string& id, const std::string& content,
                 const qor::bundle::test::SessionKey& key = qor::bundle::test::session_key(7)) {
    // The source tree is dir_/src/<id>/<id>/info.txt. It is removed first so a rebuild keeps no
    // old files, and the archive test below reuses these folders.
    const fs::path src = dir_ / "src" / id;
    fs::remove_all(src);
    fs::create_directories(src / id);
    qor::test::write_file(src / id / "info.txt", content);
    const fs::path out = backend_.dir() / (id + ".pack");
    // The package tool at QORPKG_PATH builds the pack under `key` into the backend's folder as
    // <id>.pack.
    const auto built = qor::test::run_process(
        {QORPKG_PATH, "build", "--key", qor::crypto::to_hex(key.bytes), "--out", out.string(), "--id", id, src.string()});
    EXPECT_EQ(built.exit_status, 0) << built.err;
    Pack pack{id, content, qor::test::read_file(out), ""};
    qor::crypto::Digest digest{};
    EXPECT_TRUE(qor::crypto::sha256(qor::as_bytes(pack.bytes), digest));
    pack.sha256 = qor::crypto::to_hex(digest);
    // A pack with the same id is replaced in place, which keeps the offer order; a new id is
    // appended. A reference returned earlier may be invalidated by a later append.
    const auto same = std::find_if(packs_.begin(), packs_.end(), [&](const Pack& p) { return p.id == id; });
    if (same != packs_.end()) return *same = pack;
    return packs_.emplace_back(pack);
  }

  json offer() const {
    json mods = json::array();
    for (const Pack& pack : packs_) {
      // Absolute and relative pack locations alike.
      const std::string path = "/packs/" + pack.id;
      // m1 gets an absolute URL and the others a bare path, so both forms are covered.
      mods.push_back({{"id", pack.id},
                      {"pack_sha256", pack.sha256},
                      {"pack_size", pack.bytes.size()},
                      {"url", pack.id == "m1" ? backend_.base_url() + path : path}});
    }
    return {{"modpack_id", "mp-1"}, {"mods", mods}};
  }

  // Signs in with the offer of packs_; `answers` replaces the answers of some
  // pack routes.
  void script_modpack(const std::map<std::string, std::vector<json>>& answers = {}) {
    // The modpack offer is added to the usual sign-in answer, which still names the single package
    // as well.
    json ready_answer = ready();
    ready_answer["json"]["modpack"] = offer();
    json routes = {{AUTH_ROUTE, {ready_answer}}};
    // Each pack's route serves its file by default. Entries in `answers` then overwrite the routes
    // of their ids.
    for (const Pack& pack : packs_) routes["GET /packs/" + pack.id] = {json{{"file", pack.id + ".pack"}}};
    for (const auto& [id, list] : answers) routes["GET /packs/" + id] = list;
    backend_.set_script({{"routes", routes}});
  }

  // Every entry the serving process hands out, "mod:path" to content, as the
  // loader finds them through the manifest.
  std::map<std::string, std::string> served_files() {
    std::map<std::string, std::string> files;
    SocketClient client(socket_.string());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send_frame(0x02, ""));
    const auto manifest = client.read_frame();
    // With no manifest, the empty map makes the caller's comparison fail.
    if (!manifest) return files;
    const json document = json::parse(manifest->payload);
    for (const auto& mod : document.at("mods")) {
      const auto id = mod.at("id").get<std::string>();
      for (const auto& entry : mod.at("entries")) {
        const auto path = entry.at("path").get<std::string>();
        EXPECT_TRUE(client.send_frame(0x03, locator(id, path)));
        const auto content = client.read_frame();
        // A missing answer is stored as "(no answer)", so the map comparison shows which entry
        // failed.
        files[id + ":" + path] = content ? content->payload : "(no answer)";
      }
    }
    return files;
  }

  std::map<std::string, std::string> expected_files() const {
    std::map<std::string, std::string> files;
    // Each pack holds one file, "<id>/info.txt", under its own mod id.
    for (const Pack& pack : packs_) files[pack.id + ":" + pack.id + "/info.txt"] = pack.content;
    return files;
  }

  // One "--full" run that serves; checks what it serves and returns its
  // output once stopped.
  ProcessResult serve_and_stop() {
    auto process = start_serving();
    EXPECT_EQ(served_files(), expected_files());
    const ProcessResult result = stop(*process);
    expect_launcher_protocol(result.out);
    return result;
  }

  std::size_t pack_requests(const std::string& id) const {
    std::size_t n = 0;
    for (const auto& request : backend_.requests()) n += request.path == "/packs/" + id ? 1 : 0;
    return n;
  }

  // Sign-in and downloads only: the anti-cheat monitor asks on its own schedule.
  std::size_t handshake_requests() const {
    std::size_t n = 0;
    // Every path outside /api/anticheat/ counts, so sign-ins and pack downloads are measured apart
    // from the monitor's own timing.
    for (const auto& request : backend_.requests()) n += request.path.starts_with("/api/anticheat/") ? 0 : 1;
    return n;
  }

  // The merged archive of the instance has a fixed name, unlike the etag-named single package.
  fs::path archive_file() const { return home_ / ".corvalinclient/vaskor-bundle-cache/inst-1/modpack.qormodpkg"; }

  // The archive's mods as the package tool lists them: "id pack_sha256".
  std::vector<std::string> archive_mods(const fs::path& archive) const {
    // The tool's list output is tab-separated. Lines whose first field is "mod" and that have at
    // least five fields give "id sha" from fields 1 and 4.
    const auto listed = qor::test::run_process({QORPKG_PATH, "list", "--key", qor::crypto::to_hex(key_.bytes), archive.string()});
    EXPECT_EQ(listed.exit_status, 0) << listed.err;
    std::vector<std::string> mods;
    for (const std::string& line : lines_of(listed.out)) {
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
      if (fields.size() > 4 && fields[0] == "mod") mods.push_back(fields[1] + " " + fields[4]);
    }
    return mods;
  }

  // In offer order, the same order the archive is expected to list its mods.
  std::vector<std::string> offered_mods() const {
    std::vector<std::string> mods;
    for (const Pack& pack : packs_) mods.push_back(pack.id + " " + pack.sha256);
    return mods;
  }

  std::vector<Pack> packs_;
};

TEST_F(ModpackFlow, FirstRunMergesAndCachesSecondRunServesTheArchiveAsItIs) {
  const ProcessResult first = serve_and_stop();
  // The modpack flow verifies the packs before caching the merged archive, the reverse of the
  // single package's order. Its progress starts at bytes=0.
  EXPECT_EQ(phases_of(first.out), (std::vector<std::string>{"auth", "download", "verify", "cache"}));
  EXPECT_NE(first.out.find("VIVIVADA_PROGRESS bytes=0 total="), std::string::npos) << first.out;
  EXPECT_EQ(archive_mods(archive_file()), offered_mods());
  for (const Pack& pack : packs_) EXPECT_EQ(pack_requests(pack.id), 1u) << pack.id;

  const std::string archive = qor::test::read_file(archive_file());
  const std::size_t requests_before = handshake_requests();
  const ProcessResult second = serve_and_stop();
  EXPECT_EQ(phases_of(second.out), (std::vector<std::string>{"auth", "cache-read", "verify"}));
  EXPECT_EQ(second.out.find("VIVIVADA_PROGRESS"), std::string::npos) << second.out;
  // The second run sends only the sign-in, and the archive file stays byte for byte the same.
  EXPECT_EQ(handshake_requests(), requests_before + 1);  // the sign-in only
  EXPECT_EQ(qor::test::read_file(archive_file()), archive);
}

TEST_F(ModpackFlow, ChangedPackIsTheOnlyDownloadAndDroppedPackLeavesTheArchive) {
  serve_and_stop();
  // Rebuilding m2 with new content gives it a new digest. Only m2 is fetched again (two requests
  // in all), while m1 and m3 come from the archive.
  add_pack("m2", "second content of m2");
  script_modpack();
  const ProcessResult changed = serve_and_stop();
  EXPECT_EQ(phases_of(changed.out), (std::vector<std::string>{"auth", "cache-read", "download", "verify", "cache"}));
  EXPECT_EQ(pack_requests("m1"), 1u);
  EXPECT_EQ(pack_requests("m2"), 2u);
  EXPECT_EQ(pack_requests("m3"), 1u);
  EXPECT_EQ(archive_mods(archive_file()), offered_mods());

  // Dropping m1 from the offer needs no download; the run only rewrites the archive without m1.
  packs_.erase(packs_.begin());
  script_modpack();
  const ProcessResult dropped = serve_and_stop();
  EXPECT_EQ(phases_of(dropped.out), (std::vector<std::string>{"auth", "cache-read", "verify", "cache"}));
  EXPECT_EQ(pack_requests("m2"), 2u);
  EXPECT_EQ(pack_requests("m3"), 1u);
  EXPECT_EQ(archive_mods(archive_file()), offered_mods());
}

TEST_F(ModpackFlow, BusyPackIsServedAfterTwoLoggedAttempts) {
  // m2 answers 503 to two requests and then serves the pack. Each failure is logged with its
  // attempt number, and the third request succeeds.
  script_modpack({{"m2", {json{{"status", 503}, {"times", 2}}, json{{"file", "m2.pack"}}}}});
  const ProcessResult result = serve_and_stop();
  EXPECT_NE(result.err.find("[sentrel/err] handshake: modpack: m2 HTTP 503 (intento 1)\n"
                            "[sentrel/err] handshake: modpack: m2 HTTP 503 (intento 2)\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(pack_requests("m2"), 3u);
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "verify", "cache"}));
}

TEST_F(ModpackFlow, PackThatNeverMatchesItsDigestEndsAfterOneFullRetry) {
  // The m2 bytes served differ in their last bit from the bytes its digest was computed on, so
  // every download of m2 fails the check.
  std::string wrong = packs_[1].bytes;
  wrong.back() = static_cast<char>(wrong.back() ^ 1);
  backend_.put_file("m2-wrong.pack", wrong);
  script_modpack({{"m2", {json{{"file", "m2-wrong.pack"}}}}});
  const ProcessResult result = run_to_end({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 7) << result.err;
  const std::string retry = "handshake: modpack: fallo bajando paquetes — reintentando el handshake completo UNA vez";
  const std::size_t first = result.err.find(retry);
  EXPECT_NE(first, std::string::npos) << result.err;
  // The retry of the full handshake is logged exactly once.
  EXPECT_EQ(result.err.find(retry, first + 1), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] handshake: no se pudieron bajar todos los paquetes del modpack\n"
                                   "[sentrel/err] handshake falló — abortando\n"))
      << result.err;
  // Six m2 requests across the two handshakes, while m1 is fetched once.
  EXPECT_EQ(pack_requests("m2"), 6u);
  EXPECT_EQ(pack_requests("m1"), 1u);  // kept across the retry
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "auth", "download"}));
  EXPECT_FALSE(present(archive_file()));
}

TEST_F(ModpackFlow, ArchiveUnderAnotherKeyIsDiscardedAndEverythingDownloaded) {
  // The archive is built under session_key(9) from the packs' source folders with their real
  // digests. It lists the right mods but cannot be verified with key_.
  std::vector<std::string> build = {QORPKG_PATH, "build", "--key", qor::crypto::to_hex(qor::bundle::test::session_key(9).bytes),
                                    "--out", archive_file().string()};
  fs::create_directories(archive_file().parent_path());
  for (const Pack& pack : packs_) {
    build.insert(build.end(), {"--id", pack.id, "--pack-sha256", pack.sha256, (dir_ / "src" / pack.id).string()});
  }
  ASSERT_EQ(qor::test::run_process(build).exit_status, 0);
  const ProcessResult result = serve_and_stop();
  // The foreign archive is found invalid when read, and every pack is fetched within the same
  // sign-in.
  EXPECT_EQ(phases_of(result.out),
            (std::vector<std::string>{"auth", "cache-read", "cache-invalid", "download", "verify", "cache"}));
  EXPECT_NE(result.err.find("[sentrel/err] handshake: el .qormodpkg local no verifica con la key actual — se descarta "
                            "y se baja de nuevo\n"),
            std::string::npos)
      << result.err;
  for (const Pack& pack : packs_) EXPECT_EQ(pack_requests(pack.id), 1u) << pack.id;
  EXPECT_EQ(archive_mods(archive_file()), offered_mods());
}

TEST_F(ModpackFlow, ArchiveThatFailsTheMergeIsDroppedAndFetchedAgainWithoutTheCache) {
  // Verifies, but its one entry lies beyond its end, so its blob cannot be
  // copied.
  const json index = {{"format", 1},
                      {"mods",
                       {{{"entries", {{{"is_class", false}, {"offset", 100000}, {"path", "m1/info.txt"}, {"size", 40}}}},
                         {"id", "m1"},
                         {"name", "m1"},
                         {"pack_sha256", packs_[0].sha256},
                         {"version", ""}}}}};
  // The index is written raw with no blob bytes, under key_. The archive verifies, but the entry
  // at offset 100000 with size 40 points past its end.
  const qor::Bytes archive = qor::bundle::test::write_raw_package(key_, {}, index.dump());
  fs::create_directories(archive_file().parent_path());
  qor::test::write_file(archive_file(), qor::as_text(archive));
  const ProcessResult result = serve_and_stop();
  // The merge fails only after the packs are downloaded and checked. The cache is then discarded
  // and the handshake repeated, this time with no cache-read.
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "cache-read", "download", "verify",
                                                              "cache-invalid", "auth", "download", "verify", "cache"}));
  EXPECT_NE(result.err.find("[sentrel/err] merge_modpack falló con archivo local: descartando caché y reintentando\n"),
            std::string::npos)
      << result.err;
  // The checked packs of the first attempt wait in the cache for the merge:
  // the second attempt checks them again instead of fetching them.
  EXPECT_EQ(pack_requests("m1"), 1u);
  // m2 is also fetched only once, and afterwards the cache holds the archive alone.
  EXPECT_EQ(pack_requests("m2"), 1u);
  EXPECT_EQ(archive_mods(archive_file()), offered_mods());
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"modpack.qormodpkg"});
}

TEST_F(ModpackFlow, PackUnderAnotherKeyIsUnusable) {
  // m2 is rebuilt under session_key(8). Its digest matches the one it is offered under, so only
  // opening the pack fails.
  add_pack("m2", "foreign", qor::bundle::test::session_key(8));
  script_modpack();
  ProcessResult result = run_to_end({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 8) << result.err;
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] Reader.open_memory falló para el paquete recién descargado m2\n"
                                   "[sentrel/err] paquete recién descargado no pasó la verificación\n"))
      << result.err;
  EXPECT_FALSE(present(archive_file()));

  // The handshake test fails on the same pack, with status 9 and a message that blames the key.
  result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] Reader.open_memory falló para m2 — session_key incorrecta o paquete "
                                   "tampered\n"))
      << result.err;
}

TEST_F(ModpackFlow, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  const fs::path outside = dir_ / "outside.bin";
  fs::create_directories(archive_file().parent_path());
  // A link at the archive's temporary name points to a file that does not exist yet.
  fs::create_symlink(outside, archive_file().string() + ".tmp");
  serve_and_stop();
  // Nothing may be created through the link. The archive must end up as a regular file at its
  // final name, and the temporary name must be gone.
  EXPECT_FALSE(present(outside)) << "the archive was written through the link";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(archive_file())));
  EXPECT_EQ(archive_mods(archive_file()), offered_mods());
  EXPECT_FALSE(present(archive_file().string() + ".tmp"));
}

TEST_F(ModpackFlow, HandshakeTestMergesInMemoryOnly) {
  // The handshake test merges without writing the archive or the single-package file.
  const ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download"}));
  for (const std::string& line : lines_of(result.out)) EXPECT_TRUE(is_status_line(line)) << line;
  EXPECT_FALSE(present(archive_file()));
  EXPECT_FALSE(present(dir_ / "vivivada_handshake_test.qormodpkg"));
}

// The Range header of every request for a pack, in order ("" for none).
std::vector<std::string> ranges_for(const qor::test::StandInBackend& backend, const std::string& id) {
  // Goes over every logged request, so the result spans all runs of a test.
  std::vector<std::string> ranges;
  for (const auto& request : backend.requests()) {
    if (request.path == "/packs/" + id) ranges.push_back(request.header("Range"));
  }
  return ranges;
}

// Packs large enough to be cut, killed and resumed part way.
class ResumingModpackFlow : public ModpackFlow {
 protected:
  ResumingModpackFlow() {
    // 600000 bytes cycling through the letters in steps of 7 ('a', 'h', 'o', …). m2 is rebuilt
    // from them so its pack is large enough to cut part way.
    std::string content(600000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i * 7 % 26);
    add_pack("m2", content);
    script_modpack();
  }

  std::string pack_name(const std::string& id) const {
    const auto pack = std::find_if(packs_.begin(), packs_.end(), [&](const Pack& p) { return p.id == id; });
    // A checked pack is kept under a name built from its digest; the part file adds ".part" to
    // that name.
    return "pack-" + pack->sha256 + ".qormodpkg";
  }
  fs::path part_file(const std::string& id) const { return instance_dir() / (pack_name(id) + ".part"); }
  // Reads the built pack from the backend's folder, so the size is exactly what is served.
  std::size_t pack_size(const std::string& id) const { return qor::test::read_file(backend_.dir() / (id + ".pack")).size(); }

  // Starts "--full" with m2 coming slowly, and kills it with SIGKILL once its
  // part file holds about half the pack; returns what the part held.
  std::uintmax_t kill_at_about_half() {
    // 20000 bytes every 50 ms, about 400 KB per second, slow enough to catch the part near half.
    script_modpack({{"m2", {json{{"file", "m2.pack"}, {"drip", {{"bytes", 20000}, {"interval_ms", 50}}}}}}});
    BackgroundProcess process(with_env(command({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"})),
                              dir_.path());
    const std::uintmax_t half = pack_size("m2") / 2;
    const auto held = [this] {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(part_file("m2"), ec);
      return ec ? 0 : size;
    };
    // Polls every 10 ms, up to 600 times (about 6 s), until the part holds at least half the pack.
    for (int i = 0; i < 600 && held() < half; ++i) std::this_thread::sleep_for(10ms);
    // SIGKILL gives the process no chance to clean up, so the part is left as it was.
    process.send_signal(SIGKILL);
    const auto result = process.wait_for_exit(10s);
    EXPECT_TRUE(result.has_value());
    EXPECT_EQ(result->term_signal, SIGKILL);
    // After the kill, neither the finished pack name nor the archive may exist.
    EXPECT_FALSE(present(instance_dir() / pack_name("m2"))) << "only a checked pack has its final name";
    EXPECT_FALSE(present(archive_file()));
    return fs::file_size(part_file("m2"));
  }
};

TEST_F(ResumingModpackFlow, APackCutAt60PercentGoesOnInTheSameRun) {
  // The pack is cut at 60 % of its size, and the same run asks again from that byte; for a
  // 1000-byte pack, the second Range would be "bytes=600-".
  const std::size_t cut = pack_size("m2") * 6 / 10;
  script_modpack({{"m2", {json{{"file", "m2.pack"}, {"cut_after", cut}}, json{{"file", "m2.pack"}}}}});
  const ProcessResult result = serve_and_stop();
  EXPECT_EQ(ranges_for(backend_, "m2"), (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}));
  EXPECT_NE(result.err.find("handshake: modpack: error de red bajando m2 (intento 1)"), std::string::npos) << result.err;
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "verify", "cache"}));
  // Once merged, the per-pack files are removed, leaving only the archive.
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"modpack.qormodpkg"}) << "merged packs go";
}

// A run killed at about half a pack leaves its part; the next run asks for
// the rest only, or, from a server that ignores ranges, takes it whole.
TEST_F(ResumingModpackFlow, AKilledDownloadIsResumedByTheNextRun) {
  struct Case {
    const char* name;
    json answer;
    bool honoured;
  };
  // In the second case the server ignores the Range header and sends the whole pack; the binary
  // must still end with the right archive.
  const Case cases[] = {
      {"ranges honoured", json{{"file", "m2.pack"}}, true},
      {"ranges ignored", json{{"file", "m2.pack"}, {"ignore_range", true}}, false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty HOME, so the part comes from that case's own kill.
    fs::remove_all(home_);
    fs::create_directory(home_);
    const std::uintmax_t held = kill_at_about_half();
    // The part must hold at least half the pack and less than all of it.
    EXPECT_GE(held, pack_size("m2") / 2) << c.name;
    EXPECT_LT(held, pack_size("m2")) << c.name;
    script_modpack({{"m2", {c.answer}}});
    serve_and_stop();
    // Both cases send a Range from the part's length; only the server's answer differs.
    EXPECT_EQ(ranges_for(backend_, "m2").back(), "bytes=" + std::to_string(held) + "-") << c.name;
    EXPECT_EQ(archive_mods(archive_file()), offered_mods()) << c.name;
    EXPECT_EQ(cache_listing(), std::vector<std::string>{"modpack.qormodpkg"}) << c.name;
  }
}

// A part whose bytes are wrong (a disk that lost a write, another writer):
// the pack fails its digest, is dropped and comes whole, and is served right.
TEST_F(ResumingModpackFlow, APartWithWrongBytesIsDroppedAndFetchedWhole) {
  // A 300000-byte prefix of m2 with one bit flipped at byte 123456, stored as m2's part.
  std::string bad = qor::test::read_file(backend_.dir() / "m2.pack").substr(0, 300000);
  bad[123456] = static_cast<char>(bad[123456] ^ 0x40);
  fs::create_directories(instance_dir());
  qor::test::write_file(part_file("m2"), bad);
  const ProcessResult result = serve_and_stop();
  EXPECT_NE(result.err.find("[sentrel/err] handshake: modpack: m2 no coincide con el SHA-256 anunciado — descartado\n"),
            std::string::npos)
      << result.err;
  // The resume from byte 300000 fails the digest, the part is dropped, and the second request
  // carries no Range.
  EXPECT_EQ(ranges_for(backend_, "m2"), (std::vector<std::string>{"bytes=300000-", ""}));
  EXPECT_EQ(archive_mods(archive_file()), offered_mods());
}

// What a killed merge or download leaves is never served as it is: a merge's
// temporary file goes, a finished pack is checked again, and a pack file
// whose bytes went bad since is dropped and fetched.
TEST_F(ResumingModpackFlow, WhatAKilledRunLeftIsNeverServedUnchecked) {
  fs::create_directories(instance_dir());
  // Left in place: a half-written merge under the temporary name, a good m1 pack under its final
  // name, and an m2 pack with one flipped bit under its final name.
  qor::test::write_file(instance_dir() / "modpack.qormodpkg.tmp", "QORMODPKG half a merge");
  qor::test::write_file(instance_dir() / pack_name("m1"), qor::test::read_file(backend_.dir() / "m1.pack"));
  std::string rotten = qor::test::read_file(backend_.dir() / "m2.pack");
  rotten[rotten.size() / 2] = static_cast<char>(rotten[rotten.size() / 2] ^ 1);
  qor::test::write_file(instance_dir() / pack_name("m2"), rotten);
  const ProcessResult result = serve_and_stop();
  // m1 passes its check again and is used without a request. m2 fails its digest and is fetched
  // once, whole.
  EXPECT_EQ(pack_requests("m1"), 0u) << "a checked pack is used once it passes its check again";
  EXPECT_EQ(ranges_for(backend_, "m2"), std::vector<std::string>{""});
  EXPECT_NE(result.err.find("m2 no coincide con el SHA-256 anunciado"), std::string::npos) << result.err;
  // After the run the temporary merge file and the pack files are gone.
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"modpack.qormodpkg"});
}

// In one instance folder: a single package, then a modpack, then the single
// package again; each run leaves exactly its own files.
TEST_F(ModpackFlow, OfferAfterOfferLeavesExactlyTheExpectedFiles) {
  // Runs one single-package flow, serving r1.pkg again with the plain sign-in script.
  const auto single = [this] {
    backend_.put_file("r1.pkg", qor::as_text(package_));
    script({ready()});
    stop(*start_serving());
  };
  single();
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"bundle-r1.qormodpkg"});
  script_modpack();
  serve_and_stop();
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"modpack.qormodpkg"});
  single();
  // A single-package run after a modpack keeps the archive next to the bundle file; the next
  // modpack run removes the bundle file.
  EXPECT_EQ(cache_listing(), (std::vector<std::string>{"bundle-r1.qormodpkg", "modpack.qormodpkg"}));
  script_modpack();
  serve_and_stop();
  EXPECT_EQ(cache_listing(), std::vector<std::string>{"modpack.qormodpkg"});
}

// A full disk, made by a file size limit on the sidecar: what does not fit
// is held in memory, one line says so, and the loader is served all the same.
TEST_F(ResumingModpackFlow, AFullDiskServesFromMemoryWithOneLine) {
  // The shell ignores SIGXFSZ before exec'ing prlimit, and ignored signals stay ignored across
  // exec. Writes past 100000 bytes therefore fail with "File too large" instead of killing the
  // binary. "sh" fills $0, so "$@" is the binary and its arguments.
  auto process = std::make_unique<BackgroundProcess>(
      with_env({"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=100000 -- \"$@\"", "sh",
                qor::test::binary_path(), "--api-base", backend_.base_url(), "--instance-id", "inst-1", "--full",
                "--pipe-name", socket_.string(), "--mojang-bearer", "tok"}),
      dir_.path());
  // On failure, shows what the stderr file in dir_ holds so far.
  ASSERT_TRUE(qor::test::wait_for_socket(socket_.string(), 60s)) << qor::test::read_file(dir_ / "stderr");
  EXPECT_EQ(served_files(), expected_files());
  const ProcessResult result = stop(*process);
  const auto lines = lines_of(result.err);
  // Exactly one line must report the write failure and the switch to serving from memory, not one
  // line per pack.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("[sentrel/err] cache: no se puede escribir en ") &&
                                   line.ends_with("(File too large) — los paquetes se sirven desde memoria");
                          }),
            1)
      << result.err;
  EXPECT_FALSE(present(archive_file()));
  // No part or temporary file may be left in the instance folder.
  for (const std::string& name : cache_listing()) EXPECT_FALSE(name.ends_with(".part") || name.ends_with(".tmp")) << name;
}

}  // namespace
