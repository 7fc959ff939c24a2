#include "capture/command.h"

namespace qor::capture {

// No capture command is recognised in this build yet.
int run_cli(int /*argc*/, char** /*argv*/) { return -1; }

}  // namespace qor::capture
