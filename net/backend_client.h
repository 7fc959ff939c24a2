// What every request of the handshake and of the pack downloads shares: the
// client set up for the backend (the program's user agent and the backend's
// timeout) and the throttle that turns transfer callbacks into progress
// reports about once per second.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "net/http_client.h"

namespace qor::net {

// A client of `api_base_url` that announces itself as
// "RozididiRiverazuz/<version>" and waits up to 45 s for a connection.
// Throws what the HttpClient constructor throws. Any thread; the client is
// then the caller's.
HttpClient make_backend_client(std::string api_base_url);

// Lets a progress report through when it is the first, when it is one that
// must always be seen, or when the last one let through is more than about a
// second old. Not thread-safe: the caller serialises the calls.
class ProgressThrottle {
 public:
  enum class Report { always, throttled };

  // True when the report is to be made now; it then counts as the last one.
  bool let_through(Report report);

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace qor::net
