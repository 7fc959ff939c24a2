#include "bench/figures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bare_openssl.h"
#include "bench/packages.h"
#include "crypto/hash.h"
#include "bundle/package_cache.h"
#include "tests/support/backend.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace qor::bench {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view READY_LINE = "VUZIVOZA_ZIDAZ pipe=";
constexpr std::string_view TAG = "r1";
constexpr std::size_t ENTRY_SIZE = 64 * 1024;
constexpr std::size_t PIECE = 1024 * 1024;  // the reference's reads, as large as the program's

// The environment of this process with `settings` ("NAME=value") in place of
// any earlier value of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const std::string& setting) {
      return text.substr(0, text.find('=') + 1) == std::string_view(setting).substr(0, setting.find('=') + 1);
    });
    if (!replaced) result.emplace_back(text);
  }
  result.insert(result.end(), settings.begin(), settings.end());
  return result;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Seconds from starting `argv` until it prints a line that starts with
// `until` on standard output (then it is stopped with SIGTERM), or until it
// ends when `until` is empty. Its standard error goes to `log`. Negative when
// it cannot be started or ends before the line.
double timed_run(std::vector<std::string> argv, const std::vector<std::string>& settings, std::string_view until,
                 const fs::path& log) {
  std::vector<std::string> env = environment_with(settings);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, pointers(argv).data(),
                                    pointers(env).data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  bool seen = false;
  std::string pending;
  char buffer[4096];
  ssize_t n = 0;
  while (spawned == 0 && !until.empty() && !seen && (n = ::read(out[0], buffer, sizeof buffer)) > 0) {
    pending.append(buffer, static_cast<std::size_t>(n));
    seen = pending.find("\n" + std::string(until)) != std::string::npos || pending.starts_with(until);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (spawned == 0 && seen) ::kill(pid, SIGTERM);
  int status = 0;
  if (spawned == 0) ::waitpid(pid, &status, 0);
  if (until.empty()) seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(out[0]);
  const bool ok = spawned == 0 && (until.empty() ? WIFEXITED(status) && WEXITSTATUS(status) == 0 : seen);
  return ok ? seconds : -1;
}

// A stand-in backend that offers a package of `entries` entries of 64 KiB to
// sign-ins, and "--full" started against it as instance `instance` with
// `home` as HOME.
class CachedStart {
 public:
  CachedStart(std::string instance, std::size_t entries, const fs::path& home)
      : instance_(std::move(instance)), home_(home) {
    const Bytes package = write_package({uniform_mod(instance_, entries, ENTRY_SIZE)});
    backend_.put_file("package.qormodpkg", as_text(package));
    using nlohmann::json;
    backend_.set_script(json::object(
        {{"routes", json::object({{"POST /api/vivivada/auth", json::array({json::object({{"json", sign_in_answer(package.size())}})})},
                                  {"GET /bundle/" + std::string(TAG),
                                   json::array({json::object({{"file", "package.qormodpkg"}})})}})}}));
    const test::ScopedEnv scoped_home("HOME", home_.string());
    cached_ = bundle::PackageCache(instance_).bundle_file(TAG);
  }

  // "--full" from start to ready line; the first start downloads and caches
  // the package, every later one reads it from the cache.
  double start() {
    const std::vector<std::string> argv = {QOR_BINARY_PATH, "--api-base", backend_.base_url(), "--instance-id",
                                           instance_, "--full", "--pipe-name", "qor-bench-" + instance_,
                                           "--mojang-bearer", "bench-token"};
    return timed_run(argv, {"HOME=" + home_.string(), "SSL_CERT_FILE=" + backend_.ca_file().string()}, READY_LINE,
                     home_ / "stderr.txt");
  }

  // One curl POST of a sign-in to the same backend, to its end.
  double curl_post() {
    const std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "--cacert",
                                           backend_.ca_file().string(), "-H", "Content-Type: application/json",
                                           "--data", R"({"instance_id":"bench"})",
                                           backend_.base_url() + "/api/vivivada/auth"};
    return timed_run(argv, {}, "", home_ / "stderr.txt");
  }

  const fs::path& cached() const { return cached_; }

 private:
  nlohmann::json sign_in_answer(std::size_t size) const {
    return {{"session_id", "s-1"},
            {"session_key", crypto::to_hex(session_key().bytes)},
            {"bundle_url", backend_.base_url() + "/bundle/" + std::string(TAG)},
            {"bundle_etag", TAG},
            {"bundle_size", size}};
  }

  std::string instance_;
  fs::path home_;
  test::StandInBackend backend_;
  fs::path cached_;
};

// Reads the file once, a piece at a time, through one bare HMAC pass; false
// when it cannot be read.
bool read_and_mac(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  BareHmacStream mac(derived_keys().hmac_key);
  std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[PIECE]);
  ssize_t n = 0;
  while ((n = ::read(fd, piece.get(), PIECE)) > 0) mac.update(ByteView(piece.get(), static_cast<std::size_t>(n)));
  ::close(fd);
  crypto::Digest digest{};
  mac.finish(digest);
  return n == 0;
}

// One start of `start`, in seconds; a failure is noted in `figure`.
double timed_start(CachedStart& start, Figure& figure) {
  const double seconds = start.start();
  if (seconds < 0) figure.note = "a start failed";
  return seconds;
}

// Reading `start`'s cached file through one MAC pass, in seconds; a failure
// is noted in `figure`.
double timed_read_and_mac(const CachedStart& start, Figure& figure) {
  return seconds_of([&] {
    if (!read_and_mac(start.cached())) figure.note = "the cached file cannot be read";
  });
}

Figure package_size_figure(int runs, CachedStart& big, CachedStart& small) {
  Figure figure{"\"--full\" from the cache: a 256 MiB package's start minus a 64 KiB package's",
                "reading the 256 MiB file + one bare OpenSSL HMAC-SHA-256 pass", 0, 0, 1.5, ""};
  measure_side_by_side(
      runs, [&] { return timed_start(big, figure) - timed_start(small, figure); },
      [&] { return timed_read_and_mac(big, figure); }, figure);
  return figure;
}

// The whole start, sign-in included, against what the package alone costs.
Figure whole_start_figure(int runs, CachedStart& huge) {
  Figure figure{"\"--full\" from the cache with a 1 GiB package, start to ready line (sign-in included)",
                "reading the 1 GiB file + one bare OpenSSL HMAC-SHA-256 pass", 0, 0, 1.3, ""};
  measure_side_by_side(
      runs, [&] { return timed_start(huge, figure); }, [&] { return timed_read_and_mac(huge, figure); }, figure);
  return figure;
}

Figure fixed_cost_figure(int runs, CachedStart& small) {
  Figure figure{"\"--full\" from the cache with a 64 KiB package, start to ready line",
                "one curl POST to the same stand-in backend (process start, TLS, one request)", 0, 0, 1.5, ""};
  const auto reference = [&] {
    const double seconds = small.curl_post();
    if (seconds < 0) figure.note = "curl failed";
    return seconds;
  };
  measure_side_by_side(runs, [&] { return timed_start(small, figure); }, reference, figure);
  return figure;
}

}  // namespace

void start_figures(int runs, std::vector<Figure>& figures) {
  const test::TempDir home(fs::path("/var/tmp"));
  CachedStart huge("huge", 16384, home.path());
  CachedStart big("big", 4096, home.path());
  CachedStart small("small", 1, home.path());
  // The first starts download and cache the packages.
  for (CachedStart* start : {&huge, &big, &small}) {
    if (start->start() < 0 || !fs::exists(start->cached())) {
      std::fprintf(stderr, "bench: \"--full\" did not cache its package; see %s\n",
                   (home.path() / "stderr.txt").c_str());
    }
  }
  figures.push_back(whole_start_figure(runs, huge));
  progress(figures.back());
  figures.push_back(package_size_figure(runs, big, small));
  progress(figures.back());
  figures.push_back(fixed_cost_figure(runs, small));
  progress(figures.back());
}

}  // namespace qor::bench
