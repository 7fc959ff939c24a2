#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qor::platform {

namespace {

constexpr std::string_view PREFIX = "[sentrel/err] ";

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void log_line(std::string_view message) {
  std::string line;
  line.reserve(PREFIX.size() + message.size() + 1);
  line.append(PREFIX).append(message).push_back('\n');
  const int saved_errno = errno;
  write_all(STDERR_FILENO, line);
  errno = saved_errno;
}

std::string error_code(long long code) {
  const unsigned long long magnitude =
      code < 0 ? 0ull - static_cast<unsigned long long>(code) : static_cast<unsigned long long>(code);
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llx", magnitude);
  return std::string("-0x") + digits;
}

std::string errno_text(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace qor::platform
