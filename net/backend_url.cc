#include "net/backend_url.h"

namespace qor::net {

BackendUrl to_backend_path(std::string_view api_base_url, std::string_view url, std::string& path) {
  path.clear();
  if (url.starts_with("https://")) {
    if (!url.starts_with(api_base_url)) return BackendUrl::other_host;
    url.remove_prefix(api_base_url.size());
  }
  path.assign(url);
  // Also what stops "https://base.evil.example/x" and "https://base@evil/x":
  // after the prefix they do not start with "/".
  return path.starts_with('/') ? BackendUrl::ok : BackendUrl::invalid;
}

}  // namespace qor::net
