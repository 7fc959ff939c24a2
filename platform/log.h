// Diagnostic lines on standard error: "[sentrel/err] " + message + line feed,
// each written with a single write so lines from different threads never mix.
// Control characters in a message (bytes below 0x20 and 0x7f) are written as
// "\xNN", so text from outside can neither forge a line nor drive the
// terminal. Any thread may call these.
//
// The rule for what gets logged: a failure is written once, by the function
// that detects it, naming the object (path, descriptor, mod id) and adding
// the strerror text or the library's "-0x" code; its callers return false
// without a line of their own unless they add something the first line
// cannot know. The exceptions are the lines whose exact wording is part of
// the program's contract (the production flow's and the handshake's
// summaries, such as "handshake falló — abortando", and the reader's
// "Reader: manifest parse falló"): those are written as they are, even right
// after the line of the function that detected the failure.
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
