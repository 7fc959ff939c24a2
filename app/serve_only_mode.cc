#include "app/modes.h"
#include "app/serve_loop.h"

// The socket server alone, on an empty package store, with no status lines.
int run_serve_only_mode(const CliArgs& args) { return run_serve_loop(args.pipe_name, ReadyLine::silent); }
