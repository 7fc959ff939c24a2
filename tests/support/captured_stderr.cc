/*
 * Redirects descriptor 2 into an anonymous memory file and reads it back. The constructor keeps a
 * duplicate of the original descriptor 2, then points 2 at the memory file. take() reads
 * everything written so far and empties the file. The destructor points 2 back. expect_log
 * compares take() with lines built by log_lines.
 */
#include "tests/support/captured_stderr.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace qor::test {

CapturedStderr::CapturedStderr() {
  // Flushing first keeps text that stdio buffered before the capture out of the memory file.
  std::fflush(stderr);
  memory_fd_ = ::memfd_create("captured-stderr", MFD_CLOEXEC);
  saved_fd_ = ::dup(STDERR_FILENO);
  if (memory_fd_ < 0 || saved_fd_ < 0 || ::dup2(memory_fd_, STDERR_FILENO) < 0) {
    throw std::runtime_error("cannot capture standard error");
  }
}

CapturedStderr::~CapturedStderr() {
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  ::close(memory_fd_);
}

std::string CapturedStderr::take() {
  std::fflush(stderr);
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    // pread reads from offset 0 without moving the file offset that standard error writes through.
    const ssize_t n = ::pread(memory_fd_, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  // Standard error shares the memory file's offset: start it afresh there.
  if (::ftruncate(memory_fd_, 0) != 0 || ::lseek(memory_fd_, 0, SEEK_SET) < 0) {
    throw std::runtime_error("cannot reset the captured standard error");
  }
  return text;
}

std::string log_lines(std::initializer_list<std::string_view> messages) {
  std::string lines;
  for (const std::string_view message : messages) lines.append("[sentrel/err] ").append(message).push_back('\n');
  return lines;
}

void expect_log(CapturedStderr& captured, std::initializer_list<std::string_view> messages,
                std::source_location where) {
  const testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "expect_log");
  EXPECT_EQ(captured.take(), log_lines(messages));
}

}  // namespace qor::test
