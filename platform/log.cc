#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/unique_fd.h"

namespace qor::platform {

namespace {

constexpr std::string_view PREFIX = "[sentrel/err] ";

// Control bytes, which text from outside (a backend's error body, a path)
// may carry, are written as "\xNN": a line feed in a message must not forge a
// line of its own, nor an escape sequence reach the terminal.
void append_escaped(std::string_view text, std::string& out) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      out.push_back(c);
      continue;
    }
    out.append("\\x");
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0xf]);
  }
}

}  // namespace

void log_line(std::string_view message) {
  std::string line;
  line.reserve(PREFIX.size() + message.size() + 1);
  line.append(PREFIX);
  append_escaped(message, line);
  line.push_back('\n');
  const int saved_errno = errno;
  (void)write_all(STDERR_FILENO, as_bytes(line));  // a lost diagnostic is no error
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
