/*
 * Starts the program as a child process and times it. CachedStart builds a package, serves it from
 * a scripted local backend with a sign-in route and a download route, and works out where the
 * program will cache it under a given home. timed_run spawns a command with extra environment
 * settings, reads its standard output until a ready line appears or it exits, and reaps it.
 * ServingSidecar instead keeps a started program running until it is destroyed.
 */
#include "bench/sidecar_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "bench/timing.h"
#include "bundle/package_cache.h"
#include "crypto/hash.h"
#include "tests/support/scoped_env.h"

extern char** environ;

namespace qor::bench {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view READY_LINE = "VUZIVOZA_ZIDAZ pipe=";
// TAG names the bundle in the download route, its etag, and its file in the cache.
constexpr std::string_view TAG = "r1";

// The environment of this process with `settings` ("NAME=value") in place of
// any earlier value of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Names are compared together with their '=': for a setting HOME=/x, an entry HOME=/root is
    // dropped but HOMEDIR=/a is kept.
    const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const std::string& setting) {
      return text.substr(0, text.find('=') + 1) == std::string_view(setting).substr(0, setting.find('=') + 1);
    });
    if (!replaced) result.emplace_back(text);
  }
  result.insert(result.end(), settings.begin(), settings.end());
  return result;
}

// The pointers point into `strings`, which must outlive their use and not change size; the
// trailing null ends the list as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Starts `argv` with `settings` added to this environment, its standard
// output on a pipe whose reading end goes to `out`, its standard error
// appended to `log`. False when it cannot be started.
bool spawn(std::vector<std::string> argv, const std::vector<std::string>& settings, const fs::path& log, pid_t& pid,
           int& out) {
  std::vector<std::string> env = environment_with(settings);
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output loses the close-on-exec flag, so the child keeps the write
  // end as fd 1 while both original ends close on exec.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers(argv).data(),
                                     pointers(env).data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (spawned != 0) {
    ::close(pipe_ends[0]);
    return false;
  }
  out = pipe_ends[0];
  return true;
}

// Reads `out` until a line starts with `until`; false when the stream ends first.
bool wait_for_line(int out, std::string_view until) {
  std::string pending;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out, buffer, sizeof buffer)) > 0) {
    pending.append(buffer, static_cast<std::size_t>(n));
    // The whole buffer is searched after each read, so a line split across two reads is still
    // found; a match must begin the stream or follow a newline.
    if (pending.find("\n" + std::string(until)) != std::string::npos || pending.starts_with(until)) return true;
  }
  return false;
}

// Seconds from starting `argv` until it prints a line that starts with
// `until` on standard output (then it is stopped with SIGTERM), or until it
// ends when `until` is empty. Its standard error goes to `log`. Negative when
// it cannot be started or ends before the line.
double timed_run(const std::vector<std::string>& argv, const std::vector<std::string>& settings,
                 std::string_view until, const fs::path& log) {
  pid_t pid = -1;
  int out = -1;
  const auto start = Clock::now();
  if (!spawn(argv, settings, log, pid, out)) return -1;
  // With an empty `until`, no output is read and the time is taken again after the child exits.
  // When a line is seen, the time is taken before SIGTERM, so shutdown is not counted.
  const bool seen = !until.empty() && wait_for_line(out, until);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (seen) ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (until.empty()) seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(out);
  // A run to exit succeeds only with exit status 0; a run to a line succeeds only when the line
  // was seen.
  const bool ok = until.empty() ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : seen;
  return ok ? seconds : -1;
}

nlohmann::json sign_in_answer(const std::string& base_url, std::size_t size) {
  // The sign-in reply carries the fixed session key in hex, plus the download route of the package
  // and its size.
  return {{"session_id", "s-1"},
          {"session_key", crypto::to_hex(session_key().bytes)},
          {"bundle_url", base_url + "/bundle/" + std::string(TAG)},
          {"bundle_etag", TAG},
          {"bundle_size", size}};
}

}  // namespace

CachedStart::CachedStart(std::string instance, const std::vector<BenchMod>& mods, const fs::path& home)
    : instance_(std::move(instance)), home_(home) {
  const Bytes package = write_package(mods);
  backend_.put_file("package.qormodpkg", as_text(package));
  using nlohmann::json;
  const json sign_in = json::array({json::object({{"json", sign_in_answer(backend_.base_url(), package.size())}})});
  const json download = json::array({json::object({{"file", "package.qormodpkg"}})});
  backend_.set_script(json::object({{"routes", json::object({{"POST /api/vivivada/auth", sign_in},
                                                             {"GET /bundle/" + std::string(TAG), download}})}}));
  // HOME is set while the cache path is computed, so the path lies under the same home that
  // full_settings gives the child.
  const test::ScopedEnv scoped_home("HOME", home_.string());
  cached_ = bundle::PackageCache(instance_).bundle_file(TAG);
}

std::vector<std::string> CachedStart::full_argv(const std::string& binary) const {
  return {binary,   "--api-base",  backend_.base_url(), "--instance-id", instance_,
          "--full", "--pipe-name", pipe_name(),         "--mojang-bearer", "bench-token"};
}

std::vector<std::string> CachedStart::full_settings() const {
  return {"HOME=" + home_.string(), "SSL_CERT_FILE=" + backend_.ca_file().string()};
}

double CachedStart::start(const std::string& binary) {
  return timed_run(full_argv(binary), full_settings(), READY_LINE, home_ / "stderr.txt");
}

double CachedStart::curl_post() {
  const std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "--cacert", backend_.ca_file().string(),
                                         "-H", "Content-Type: application/json", "--data",
                                         R"({"instance_id":"bench"})", backend_.base_url() + "/api/vivivada/auth"};
  // With no `until`, the run is timed to curl's exit, which must be status 0.
  return timed_run(argv, {}, "", home_ / "stderr.txt");
}

ServingSidecar::ServingSidecar(const CachedStart& start, const std::string& binary)
    : pipe_name_(start.pipe_name()) {
  // Its standard error is discarded. If the spawn fails, the constructor returns and ready_ is
  // left as initialised.
  if (!spawn(start.full_argv(binary), start.full_settings(), "/dev/null", pid_, out_)) return;
  ready_ = wait_for_line(out_, READY_LINE);
}

ServingSidecar::~ServingSidecar() {
  // A pid that is not positive means nothing was started, so there is nothing to signal, reap or
  // close.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  ::close(out_);
}

}  // namespace qor::bench
