// The capture tagging commands, recognised on the first argument before any
// other start-up work. Main thread.
#pragma once

namespace qor::capture {

// Returns -1 when the command line is not a capture command; otherwise the
// process exit status (0 success, 2 usage error or failure, 9 when the
// capabilities line cannot be written to standard output).
int run_cli(int argc, char** argv);

}  // namespace qor::capture
