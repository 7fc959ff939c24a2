// Known-answer and round-trip checks of the cryptographic layer, without
// network or files. Main thread.
#pragma once

namespace qor::crypto {

// Runs the checks in order and stops at the first failure, which it logs in
// one line. Prints nothing on success.
bool self_test();

}  // namespace qor::crypto
