// The nesting limit for JSON documents that come from outside (the backend's
// answers, the signature list, a package's manifest, a recording's metadata
// file). Copying or walking a parsed document recurses once per level, so a
// deeply nested one could exhaust the stack: such a document is refused
// before it is parsed. Stateless; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace qor::platform {

// Far deeper than any document of the program needs (they nest four levels
// at most).
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// True when no array or object in `text` lies more than `limit` levels deep.
// Brackets inside strings do not count; the text need not be valid JSON (the
// parser judges that).
bool json_nesting_within(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

}  // namespace qor::platform
