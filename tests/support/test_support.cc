/*
 * Runs child programs for the tests and collects what they print. run_process creates three
 * close-on-exec pipes and forks; exec_child wires the pipes to descriptors 0, 1 and 2 and applies
 * the environment and directory of ProcessOptions. The parent pumps input and output through poll
 * until both output pipes close, then reap() collects status and peak memory. through_env puts the
 * same options on an env(1) command line for BackgroundProcess. TempDir, present, read_file and
 * write_file are small file helpers.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qor::test {

namespace {

void check(bool ok, const char* what) {
  // Throws with the step name and the errno text, so the failing call must be the last one to set
  // errno before this check.
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const ProcessOptions& options,
                             int in_fd, int out_fd, int err_fd) {
  ::dup2(in_fd, STDIN_FILENO);
  ::dup2(out_fd, STDOUT_FILENO);
  ::dup2(err_fd, STDERR_FILENO);
  // Assignments come before unsets, so a name in both lists ends up unset.
  for (const auto& [name, value] : options.set_env) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& name : options.unset_env) ::unsetenv(name.c_str());
  // A failed chdir exits with 127, the same status as a failed exec.
  if (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0) ::_exit(127);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// Feeds stdin and drains stdout and stderr until both are closed.
void pump(int in_fd, std::string_view input, int out_fd, int err_fd, ProcessResult& result) {
  // Stdout and stderr come first so that indexes 0 and 1 map to result.out and result.err; index 2
  // is the stdin pipe.
  std::array<pollfd, 3> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}}};
  // With no input, stdin closes at once so the child reads end of file instead of waiting. poll
  // ignores the negative descriptor.
  if (input.empty()) {
    ::close(in_fd);
    fds[2].fd = -1;
  }
  std::array<char, 65536> buffer;
  // The loop ends only when both output pipes reach end of file, that is when every process
  // holding their write ends has closed them.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      // End of file or an error closes that pipe for good.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // A partial write keeps the rest for a later round. Stdin closes after the last byte or on a
      // failed write, which gives the child end of file.
      const ssize_t n = ::write(fds[2].fd, input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (n <= 0 || input.empty()) {
        ::close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) ::close(fds[2].fd);
}

}  // namespace

TempDir::TempDir(const std::filesystem::path& parent) {
  std::string pattern = (parent / "qor-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, which is why the pattern lives in a mutable
  // string.
  check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are dropped so that the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  check(::pipe2(in_pipe, O_CLOEXEC) == 0 && ::pipe2(out_pipe, O_CLOEXEC) == 0 &&
            ::pipe2(err_pipe, O_CLOEXEC) == 0,
        "pipe2");
  // With close_stdout_early, the read end is closed before the fork, so the child's writes to
  // stdout meet a pipe with no reader.
  if (options.close_stdout_early || !options.stdout_file.empty()) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (!options.stdout_file.empty()) {
    ::close(out_pipe[1]);
    // stdout_file must already exist, as it is opened without O_CREAT; a failed open throws before
    // any fork.
    out_pipe[1] = ::open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
    check(out_pipe[1] >= 0, "open stdout_file");
  }
  const pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) exec_child(argv, options, in_pipe[0], out_pipe[1], err_pipe[1]);

  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  pump(in_pipe[1], options.stdin_data, out_pipe[0], err_pipe[0], result);
  // Reaping comes only after all output has been read, so a child blocked on a full pipe is never
  // waited for while nobody reads.
  reap(pid, result);
  return result;
}

ProcessOptions in_tool_locale(ProcessOptions options) {
  options.set_env.emplace_back("LC_ALL", "C.UTF-8");
  options.unset_env.push_back("LANGUAGE");
  return options;
}

ProcessResult run_tool(const std::vector<std::string>& argv, ProcessOptions options) {
  return run_process(argv, in_tool_locale(std::move(options)));
}

void reap(int pid, ProcessResult& result) {
  int status = 0;
  rusage usage{};
  // wait4 also returns the child's resource usage; on Linux ru_maxrss is in kilobytes.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // A reaped child either exited or was killed, so exit_status stays -1 after a signal and
  // term_signal stays 0 after a normal exit.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);
  result.peak_rss_kib = usage.ru_maxrss;
}

std::vector<std::string> through_env(const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::vector<std::string> env_argv = {"/usr/bin/env"};
  if (!options.working_dir.empty()) env_argv.push_back("--chdir=" + options.working_dir.string());
  for (const std::string& name : options.unset_env) env_argv.push_back("--unset=" + name);
  // The env options come before the assignments, and the program and its arguments come last, as
  // env(1) expects.
  for (const auto& [name, value] : options.set_env) env_argv.push_back(name + "=" + value);
  env_argv.insert(env_argv.end(), argv.begin(), argv.end());
  return env_argv;
}

// The path is the QOR_BINARY_PATH macro's value, fixed when this file is compiled.
std::string binary_path() { return QOR_BINARY_PATH; }

bool present(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow links, so a dangling link counts as present.
  return ::lstat(path.c_str(), &info) == 0;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that failed to open gives an empty string here rather than an error.
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace qor::test
