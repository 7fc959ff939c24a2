/*
 * Defines the process lookup and every probe so that none finds anything: find_game_process
 * returns 0, process_name an empty string, and each scan an empty list, whatever the arguments.
 */
#include "security/probes.h"

namespace qor::security {

std::uint32_t find_game_process() { return 0; }

std::string process_name(std::uint32_t /*pid*/) { return {}; }

std::vector<Detection> scan_machine(const SignatureDb& /*db*/) { return {}; }

std::vector<Detection> scan_jvm_handles(std::uint32_t /*pid*/, const SignatureDb& /*db*/) { return {}; }

std::vector<Detection> scan_jvm_modules(std::uint32_t /*pid*/, const SignatureDb& /*db*/) { return {}; }

std::vector<Detection> scan_jvm_threads(std::uint32_t /*pid*/, const SignatureDb& /*db*/) { return {}; }

}  // namespace qor::security
