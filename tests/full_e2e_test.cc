// The production flow ("--full") and the handshake test as the launcher, the
// backend and the game's loader meet them: the built binary against the
// stand-in backend over HTTPS, a real socket, real signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <sstream>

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

constexpr const char* AUTH_ROUTE = "POST /api/vivivada/auth";
constexpr const char* PACKAGE_PATH = "/bundle/r1";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The phase words of the status lines, in order.
std::vector<std::string> phases_of(const std::string& out) {
  std::vector<std::string> phases;
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with("VIVIVADA_PHASE ")) phases.push_back(line.substr(15));
  }
  return phases;
}

bool all_of_set(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// "VIVIVADA_PHASE " + a phase word, or "VIVIVADA_PROGRESS bytes=N total=M".
bool is_status_line(std::string_view line) {
  constexpr std::string_view PHASE = "VIVIVADA_PHASE ";
  constexpr std::string_view PROGRESS = "VIVIVADA_PROGRESS bytes=";
  constexpr std::string_view TOTAL = " total=";
  if (line.starts_with(PHASE)) return all_of_set(line.substr(PHASE.size()), "abcdefghijklmnopqrstuvwxyz-");
  if (!line.starts_with(PROGRESS)) return false;
  line.remove_prefix(PROGRESS.size());
  const std::size_t total = line.find(TOTAL);
  return total != std::string_view::npos && all_of_set(line.substr(0, total), "0123456789") &&
         all_of_set(line.substr(total + TOTAL.size()), "0123456789");
}

// n (16-bit little-endian), then the mod id, then `rest`.
std::string locator(std::string_view mod_id, std::string_view rest = {}) {
  std::string bytes{static_cast<char>(mod_id.size() & 0xFF), static_cast<char>(mod_id.size() >> 8)};
  return bytes.append(mod_id).append(rest);
}

bool present(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A backend that signs the player in with one session key and serves one
// package, and the binary run against it under a HOME of the test's own.
class FullFlow : public testing::Test {
 protected:
  FullFlow() {
    serve_package(key_);
    fs::create_directory(home_);
  }

  // Serves a package of `mods_` built under `package_key` for a session whose
  // key is key_.
  void serve_package(const qor::bundle::test::SessionKey& package_key) {
    package_ = qor::bundle::test::write_package(package_key, mods_);
    ASSERT_FALSE(package_.empty());
    backend_.put_file("r1.pkg", qor::as_text(package_));
    script({ready()});
  }

  json ready() const {
    return {{"status", 200},
            {"json",
             {{"session_id", "s-1"},
              {"session_key", qor::crypto::to_hex(key_)},
              {"bundle_url", backend_.base_url() + PACKAGE_PATH},
              {"bundle_etag", "r1"},
              {"bundle_size", package_.size()}}}};
  }

  void script(const std::vector<json>& auth_answers) {
    backend_.set_script({{"routes", {{AUTH_ROUTE, auth_answers}, {std::string("GET ") + PACKAGE_PATH,
                                                                  {json{{"file", "r1.pkg"}}}}}}});
  }

  std::vector<std::string> command(const std::vector<std::string>& mode_args) const {
    std::vector<std::string> argv = {qor::test::binary_path(), "--api-base", backend_.base_url(), "--instance-id",
                                     "inst-1"};
    argv.insert(argv.end(), mode_args.begin(), mode_args.end());
    return argv;
  }

  qor::test::ProcessOptions environment() const {
    return {.set_env = {{"HOME", home_.string()}, {"SSL_CERT_FILE", backend_.ca_file().string()}},
            .unset_env = {"QOR_MOJANG_BEARER", "QOR_VIVIVADA_PENDING_MAX_MS", "CURL_CA_BUNDLE"}};
  }

  // Runs a mode that must end by itself (bounded wait).
  ProcessResult run_to_end(const std::vector<std::string>& mode_args,
                           const std::vector<std::pair<std::string, std::string>>& extra_env = {}) {
    BackgroundProcess process(with_env(command(mode_args), extra_env), dir_.path());
    auto result = process.wait_for_exit(60s);
    EXPECT_TRUE(result.has_value()) << "still running";
    return result.value_or(ProcessResult{});
  }

  // "--full" until it serves; the caller stops it.
  std::unique_ptr<BackgroundProcess> start_serving() {
    auto process = std::make_unique<BackgroundProcess>(
        with_env(command({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"}), {}), dir_.path());
    EXPECT_TRUE(qor::test::wait_for_socket(socket_.string(), 60s)) << "never served";
    return process;
  }

  // Stops a serving process with a terminate signal; returns what it wrote.
  ProcessResult stop(BackgroundProcess& process) {
    process.send_signal(SIGTERM);
    auto result = process.wait_for_exit(20s);
    EXPECT_TRUE(result.has_value()) << "still running";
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
    EXPECT_EQ(lines.back(), "VUZIVOZA_ZIDAZ pipe=" + socket_.string());
    EXPECT_TRUE(out.ends_with("\n"));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(is_status_line(lines[i])) << lines[i];
  }

  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& request : backend_.requests()) n += request.path == PACKAGE_PATH ? 1 : 0;
    return n;
  }

  fs::path cache_file() const { return home_ / ".corvalinclient/vaskor-bundle-cache/inst-1/bundle-r1.qormodpkg"; }

  qor::test::StandInBackend backend_;
  qor::test::TempDir dir_;
  const fs::path home_ = dir_ / "home";
  const fs::path socket_ = dir_ / "loader.sock";
  const qor::bundle::test::SessionKey key_ = qor::bundle::test::session_key(7);
  const std::vector<qor::bundle::test::TestMod> mods_ = {
      {"alpha", {{"a/Main.class", "class bytes of alpha"}, {"readme.txt", "hola"}}},
      {"beta", {{"b/data.json", "{\"k\":1}"}}},
  };
  qor::Bytes package_;

 private:
  std::vector<std::string> with_env(std::vector<std::string> argv,
                                    const std::vector<std::pair<std::string, std::string>>& extra) const {
    // BackgroundProcess runs argv as given: the working directory and the
    // environment go through env(1).
    std::vector<std::string> env_argv = {"/usr/bin/env", "--chdir=" + dir_.path().string()};
    for (const auto& name : environment().unset_env) env_argv.push_back("--unset=" + name);
    for (const auto& [name, value] : environment().set_env) env_argv.push_back(name + "=" + value);
    for (const auto& [name, value] : extra) env_argv.push_back(name + "=" + value);
    env_argv.insert(env_argv.end(), argv.begin(), argv.end());
    return env_argv;
  }
};

TEST_F(FullFlow, ServesThePackageAndStopsOnTerminate) {
  auto process = start_serving();
  SocketClient client(socket_.string());
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(client.send_frame(0x02, ""));
  auto manifest = client.read_frame();
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->type, 0x82);
  const json document = json::parse(manifest->payload);
  std::vector<std::string> paths;
  for (const auto& mod : document.at("mods")) {
    for (const auto& entry : mod.at("entries")) paths.push_back(mod.at("id").get<std::string>() + ":" + entry.at("path").get<std::string>());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"alpha:a/Main.class", "alpha:readme.txt", "beta:b/data.json"}));

  for (const auto& mod : mods_) {
    for (const auto& file : mod.files) {
      ASSERT_TRUE(client.send_frame(0x03, locator(mod.id, file.path)));
      auto entry = client.read_frame();
      ASSERT_TRUE(entry.has_value());
      EXPECT_EQ(entry->type, 0x83);
      EXPECT_EQ(entry->payload, file.content) << file.path;
    }
  }

  ASSERT_TRUE(client.send_frame(0x06, locator("alpha")));
  auto archive = client.read_frame();
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->type, 0x86);
  const fs::path zip = dir_ / "alpha.zip";
  qor::test::write_file(zip, archive->payload);
  EXPECT_EQ(qor::test::run_process({"/usr/bin/unzip", "-Z1", zip.string()}).out, "a/Main.class\nreadme.txt\n");
  EXPECT_EQ(qor::test::run_process({"/usr/bin/unzip", "-p", zip.string(), "readme.txt"}).out, "hola");
  client.close();

  const ProcessResult result = stop(*process);
  expect_launcher_protocol(result.out);
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "cache", "verify"}));
  EXPECT_EQ(qor::test::read_file(cache_file()), qor::as_text(package_));
}

TEST_F(FullFlow, SecondRunIsServedFromTheCache) {
  stop(*start_serving());
  const ProcessResult second = stop(*start_serving());
  expect_launcher_protocol(second.out);
  EXPECT_EQ(phases_of(second.out), (std::vector<std::string>{"auth", "cache-read", "verify"}));
  EXPECT_EQ(package_requests(), 1u);
}

TEST_F(FullFlow, CorruptedCacheIsDroppedAndFetchedAgain) {
  stop(*start_serving());
  std::string cached = qor::test::read_file(cache_file());
  cached[cached.size() / 2] = static_cast<char>(cached[cached.size() / 2] ^ 0x20);
  qor::test::write_file(cache_file(), cached);

  const ProcessResult result = stop(*start_serving());
  expect_launcher_protocol(result.out);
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
  serve_package(qor::bundle::test::session_key(8));
  const ProcessResult result = run_to_end({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 8) << result.err;
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] Reader.open_memory falló\n")) << result.err;
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "cache", "verify"}));
  EXPECT_FALSE(present(cache_file()));
  EXPECT_FALSE(present(socket_));
}

TEST_F(FullFlow, FailuresBeforeServingEndWithTheirStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string last_log_line;
  };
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
    if (c.status != 7) {
      EXPECT_EQ(result.out, "") << c.name;
    }
  }
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(FullFlow, PendingDeadlineFromTheEnvironment) {
  script({json{{"status", 202}, {"json", {{"retry_after_ms", 1}}}}});
  const ProcessResult result = run_to_end({"--full", "--pipe-name", socket_.string(), "--mojang-bearer", "tok"},
                                          {{"QOR_VIVIVADA_PENDING_MAX_MS", "1000"}});
  EXPECT_EQ(result.exit_status, 7) << result.err;
  EXPECT_EQ(lines_of(result.err).end()[-2],
            "[sentrel/err] handshake: el servidor no termino de preparar el bundle en 1 s");
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "server-prepare"}));
}

TEST_F(FullFlow, HandshakeTestStoresAndOpensThePackage) {
  const ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(phases_of(result.out), (std::vector<std::string>{"auth", "download", "cache"}));
  EXPECT_EQ(qor::test::read_file(dir_ / "vivivada_handshake_test.qormodpkg"), qor::as_text(package_));
}

TEST_F(FullFlow, HandshakeTestTrustsCurlCaBundleWhenSslCertFileIsUnreadable) {
  const ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"},
                                          {{"SSL_CERT_FILE", (dir_ / "missing.pem").string()},
                                           {"CURL_CA_BUNDLE", backend_.ca_file().string()}});
  EXPECT_EQ(result.exit_status, 0) << result.err;
}

TEST_F(FullFlow, HandshakeTestFailures) {
  serve_package(qor::bundle::test::session_key(8));
  ProcessResult result = run_to_end({"--handshake-test", "--mojang-bearer", "tok"});
  EXPECT_EQ(result.exit_status, 9) << result.err;
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] Reader.open falló — session_key incorrecta o bundle tampered\n"))
      << result.err;

  result = run_to_end({"--handshake-test"});
  EXPECT_EQ(result.exit_status, 6);
  EXPECT_EQ(result.err, "[sentrel/err] handshake-test: falta --mojang-bearer <TOKEN>\n");

  result = run_to_end({"--handshake-test", "--mojang-bearer", "tok", "--api-base", "https://127.0.0.1:1"});
  EXPECT_EQ(result.exit_status, 7);
  EXPECT_EQ(result.out, "VIVIVADA_PHASE auth\n");
  EXPECT_TRUE(result.err.ends_with("[sentrel/err] handshake FAILED\n")) << result.err;
}

}  // namespace
