// The monitor's probes of the player's machine and of the game's process, and
// the lookup of that process. On this platform none of them finds anything:
// the lookup gives 0 and every probe an empty list. Any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "security/detection.h"
#include "security/signature_db.h"

namespace qor::security {

// The game's process id, or 0 when it cannot be found.
std::uint32_t find_game_process();

// The name of process `pid`, or an empty text when it is not known.
std::string process_name(std::uint32_t pid);

// Running processes and their windows, matched against `db`.
std::vector<Detection> scan_machine(const SignatureDb& db);

// The three probes of the game's process `pid`: its handles, its loaded
// modules and its threads.
std::vector<Detection> scan_jvm_handles(std::uint32_t pid, const SignatureDb& db);
std::vector<Detection> scan_jvm_modules(std::uint32_t pid, const SignatureDb& db);
std::vector<Detection> scan_jvm_threads(std::uint32_t pid, const SignatureDb& db);

}  // namespace qor::security
