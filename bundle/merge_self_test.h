// An in-memory check that per-mod packs merge into one archive correctly,
// and that a tampered archive or a wrong key is refused. No network, no
// files. Main thread.
#pragma once

#include <string>

namespace qor::bundle {

// Runs the steps in order and stops at the first failure, whose reason it
// stores in `message`. A passing run still logs the refusals it provokes (a
// missing pack, twice a MAC mismatch).
bool merge_self_test(std::string& message);

}  // namespace qor::bundle
