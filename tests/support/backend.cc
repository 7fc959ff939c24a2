/*
 * Runs the Python backend script as a child process with pipes on its stdin and stdout. The
 * constructor waits for a "READY " line whose JSON carries the HTTPS and HTTP ports, then keeps
 * only the write end of the stdin pipe. Tests steer the server through files in its directory:
 * set_script swaps script.json, put_file adds other files, and requests() parses requests.jsonl
 * line by line, decoding hex bodies. shut_down sends SIGTERM, reaps the child and closes stdin; it
 * runs both from the destructor and from a constructor that throws.
 */
#include "tests/support/backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/ascii.h"

namespace qor::test {

namespace {

constexpr auto STARTUP_LIMIT = std::chrono::seconds(30);

// Reads the child's standard output up to the end of its first line, waiting
// at most until `deadline`.
std::string read_first_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char c = 0;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("stand-in backend: no READY line in time");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout or error loops back to the deadline check, which throws once no time is left.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) throw std::runtime_error("stand-in backend exited before it was ready: " + line);
    line.push_back(c);
  }
  return line;
}

// Turns each pair of hex digits into one byte; "0a41" gives 0x0A then 0x41. An odd trailing digit
// is dropped, and a non-hex pair makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Function-local static, created on first use and kept until the process exits, so every shared-CA
// backend uses the same directory.
const TempDir& shared_ca_dir() {
  static const TempDir dir;
  return dir;
}

}  // namespace

std::filesystem::path shared_ca_file() { return shared_ca_dir().path() / "ca.pem"; }

ProcessOptions launcher_environment(const StandInBackend& backend, const std::filesystem::path& home) {
  return {.set_env = {{"HOME", home.string()}, {"SSL_CERT_FILE", backend.ca_file().string()}},
          .unset_env = {"QOR_MOJANG_BEARER", "QOR_VIVIVADA_PENDING_MAX_MS", "CURL_CA_BUNDLE"}};
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (qor::platform::equals_ignoring_ascii_case(key, name)) return value;
  }
  return {};
}

// dir_ is declared before ca_dir_, so it is already constructed when the own-CA branch reads
// dir_.path().
StandInBackend::StandInBackend(BackendCa ca)
    : ca_dir_(ca == BackendCa::shared ? shared_ca_dir().path() : dir_.path()) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the pipe ends from leaking into the exec'd program. dup2 gives the child's
  // stdin and stdout copies without that flag, so those two survive the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("stand-in backend: pipe2 failed");
  }
  // Built before fork: the child only calls async-signal-safe functions.
  const std::string dir = dir_.path().string();
  const std::string ca_dir = ca_dir_.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("stand-in backend: fork failed");
  if (pid_ == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    // In UTF-8 whatever the test's locale: the backend reads and writes text.
    ::execl("/usr/bin/env", "env", "-u", "LANGUAGE", "LC_ALL=C.UTF-8", "python3", QOR_BACKEND_SCRIPT, "--dir",
            dir.c_str(), "--ca-dir", ca_dir.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Held for the server's lifetime; closing this write end is what stops it.
  stdin_fd_ = in_pipe[1];
  try {
    const std::string line = read_first_line(out_pipe[0], std::chrono::steady_clock::now() + STARTUP_LIMIT);
    if (!line.starts_with("READY ")) throw std::runtime_error("stand-in backend: unexpected line " + line);
    // substr(6) drops "READY "; for example '{"https_port": 8443, "http_port": 8080}' yields both
    // ports, and a missing key throws from at().
    const auto ports = nlohmann::json::parse(line.substr(6));
    https_port_ = ports.at("https_port").get<int>();
    http_port_ = ports.at("http_port").get<int>();
  } catch (...) {
    ::close(out_pipe[0]);
    shut_down();  // no destructor runs for a constructor that throws
    throw;
  }
  ::close(out_pipe[0]);
}

StandInBackend::~StandInBackend() { shut_down(); }

void StandInBackend::shut_down() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Retries waitpid when a signal interrupts it, so the child is always reaped before pid_ is
    // cleared.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Resetting both pid_ and the descriptor makes a second call do nothing.
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::string StandInBackend::base_url() const { return "https://localhost:" + std::to_string(https_port_); }

std::string StandInBackend::http_base_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }

void StandInBackend::set_script(const nlohmann::json& script) {
  // Written aside and renamed, so the server never reads half a script.
  put_file("script.json.new", script.dump());
  // A rename within one directory replaces script.json in a single step, so a reader sees either
  // the old script or the new one.
  std::filesystem::rename(dir() / "script.json.new", dir() / "script.json");
}

void StandInBackend::put_file(const std::string& name, std::string_view content) {
  write_file(dir() / name, content);
}

std::vector<RecordedRequest> StandInBackend::requests() const {
  std::vector<RecordedRequest> requests;
  std::istringstream lines(read_file(dir() / "requests.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    const auto entry = nlohmann::json::parse(line);
    RecordedRequest request{entry.at("scheme"), entry.at("method"), entry.at("path"), {},
                            from_hex(entry.at("body_hex").get<std::string>()), entry.at("in_flight").get<int>()};
    for (const auto& header : entry.at("headers")) request.headers.emplace_back(header.at(0), header.at(1));
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace qor::test
