// The launcher's override of how long the handshake waits while the backend
// prepares the package ("QOR_VIVIVADA_PENDING_MAX_MS"). Stateless.
#pragma once

#include <cstdint>

// Reads `text` as strtoul does in base 10 (leading blanks and a sign allowed,
// digits up to the first other character). A result from 1 to 3,600,000 ms is
// stored in `pending_max_ms`; anything else, a null `text` included, returns
// false and leaves it untouched. A value that is set but not used is logged in
// one line, naming the wait that applies instead.
bool parse_pending_max_ms(const char* text, std::uint32_t& pending_max_ms);
