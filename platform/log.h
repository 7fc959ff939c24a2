// Diagnostic lines on standard error: "[sentrel/err] " + message + line feed,
// each written with a single write so lines from different threads never mix.
// Control characters in a message (bytes below 0x20 and 0x7f) are written as
// "\xNN", so text from outside can neither forge a line nor drive the
// terminal. Any thread may call these.
#pragma once

#include <string>
#include <string_view>

namespace qor::platform {

// Writes one diagnostic line. Never fails: a lost diagnostic is not an error.
void log_line(std::string_view message);

// "-0x" followed by the lowercase hexadecimal magnitude of a library error
// code: error_code(-0x12) == "-0x12" (mbedTLS's codes are negative);
// error_code(0x1c8000a4) == "-0x1c8000a4" (OpenSSL's are positive).
std::string error_code(long long code);

// The strerror text of an errno value.
std::string errno_text(int err);

}  // namespace qor::platform
