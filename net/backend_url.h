// Turns a location announced by the backend (a package or pack URL) into a
// request path on the client's base URL, so that no download ever leaves the
// backend the client signed in to. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace qor::net {

enum class BackendUrl {
  ok,
  other_host,  // an absolute https URL that does not begin with the base URL
  invalid,     // the path is empty or does not begin with "/"
};

// An absolute "https://" URL must begin with the whole `api_base_url` text
// (byte for byte), which is cut off; anything else is taken as a path. The
// result must begin with "/". `path` holds the candidate path whatever the
// outcome (empty after other_host).
BackendUrl to_backend_path(std::string_view api_base_url, std::string_view url, std::string& path);

}  // namespace qor::net
