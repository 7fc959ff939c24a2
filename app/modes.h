// The run modes. Each is entered from main with the parsed command line, after
// the random source is seeded, and returns the process exit status.
#pragma once

#include "app/cli_args.h"

int run_self_test_mode(const CliArgs& args);
int run_merge_self_test_mode(const CliArgs& args);
int run_cache_self_test_mode(const CliArgs& args);
int run_handshake_test_mode(const CliArgs& args);
int run_scan_pid_mode(const CliArgs& args);
int run_full_mode(const CliArgs& args);
int run_serve_only_mode(const CliArgs& args);

// Picks the one mode the command line asks for; the earlier entry in the list
// wins when several are given.
int run_mode(const CliArgs& args);
