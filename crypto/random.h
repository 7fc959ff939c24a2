// The process-wide random source: one CTR_DRBG seeded from the system's
// entropy sources. Any thread may call these; draws are serialised.
#pragma once

#include "platform/bytes.h"

namespace qor::crypto {

// Seeds the generator once. Idempotent and cheap after the first success;
// after a failure a later call tries again. Throws std::system_error only when
// the generator's mutex cannot be locked.
bool rng_init();

// Fills `out` in one draw (at most 1024 bytes). REQUIRES: rng_init() succeeded;
// otherwise logs, returns false and leaves `out` untouched.
bool random_bytes(MutableByteView out);

}  // namespace qor::crypto
