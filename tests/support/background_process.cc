/*
 * Runs a program in a child process beside the test, with its standard output and error going to
 * two files created or truncated before the fork. The constructor forks and execs. wait_for_exit
 * polls until the child ends or the limit passes, then reaps it so status and peak memory are
 * recorded, and reads both files back. After reaping, pid_ is -1, so send_signal and the
 * destructor do nothing; before that, the destructor kills and reaps the child.
 */
#include "tests/support/background_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

namespace qor::test {

namespace {

// Opened before fork, so the child needs no allocation before exec.
int open_output(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  return fd;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::filesystem::path& output_dir)
    : out_path_(output_dir / "stdout"), err_path_(output_dir / "stderr") {
  const int out_fd = open_output(out_path_);
  const int err_fd = open_output(err_path_);
  std::vector<char*> args;
  // execv needs a null-terminated array of mutable char pointers; the strings themselves stay
  // owned by argv.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  // The child only redirects descriptors 1 and 2 and execs. If exec fails it leaves with status
  // 127 through _exit, which runs no destructors or atexit handlers.
  if (pid_ == 0) {
    ::dup2(out_fd, STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
  // The parent closes its copies of both descriptors before checking the fork result, so a failed
  // fork leaves neither open.
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void BackgroundProcess::send_signal(int signal_number) {
  if (pid_ >= 0) ::kill(pid_, signal_number);
}

std::optional<ProcessResult> BackgroundProcess::wait_for_exit(std::chrono::milliseconds limit) {
  if (pid_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  siginfo_t info{};
  // WNOWAIT: the child stays a zombie, so reap() can collect its usage.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    info = {};
  }
  ProcessResult result;
  reap(pid_, result);
  pid_ = -1;
  result.out = read_file(out_path_);
  result.err = read_file(err_path_);
  return result;
}

}  // namespace qor::test
