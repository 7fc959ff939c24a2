// The parsed command line and the help screen. Main thread.
#pragma once

#include <cstdint>
#include <string>

struct CliArgs {
  std::string pipe_name;
  std::string auth_token;  // parsed and kept, read by no mode (reserved)
  bool help = false;
  bool self_test = false;
  bool cache_self_test = false;
  bool merge_self_test = false;
  bool handshake_test = false;
  bool full = false;
  std::string api_base;  // the built-in default unless "--api-base" is given
  std::string mojang_bearer;
  std::string instance_id = "test-instance";
  std::uint32_t scan_pid = 0;  // 0: not requested
};

inline constexpr const char* PROGRAM_NAME = "rozididi_riverazuz";

// The backend base URL built into this binary (scheme and host, no path).
const char* default_api_base();

// Never fails and never prints. Takes the bearer from QOR_MOJANG_BEARER when
// none is given, and then removes that variable from the environment. Once
// copied, the bearer's bytes in `argv` and in the environment are overwritten
// with "x", so other local users cannot read it from /proc.
CliArgs parse_args(int argc, char* const* argv);

// Writes the help text to standard error.
void print_help();
