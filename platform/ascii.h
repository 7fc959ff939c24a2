// Case mapping for protocol text (header names, hex digests, signature
// patterns): only the letters A to Z and a to z change, whatever the locale,
// so UTF-8 passes through intact. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qor::platform {

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

// True when `a` and `b` are equal once both are lower-cased as above.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace qor::platform
