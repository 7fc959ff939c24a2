/*
 * Builds the client that every backend request uses: the user agent is a fixed prefix plus
 * qor::VERSION, and the timeout is 45 s. Also decides when a progress report may pass.
 */
#include "net/backend_client.h"

#include <string_view>
#include <utility>

#include "qor/version.h"

namespace qor::net {

namespace {

constexpr std::string_view USER_AGENT_PRODUCT = "RozididiRiverazuz/";
constexpr std::uint32_t TIMEOUT_MS = 45000;
constexpr auto PROGRESS_INTERVAL = std::chrono::nanoseconds(999'999'999);

}  // namespace

HttpClient make_backend_client(std::string api_base_url) {
  HttpClient client(std::move(api_base_url), std::string(USER_AGENT_PRODUCT) + qor::VERSION);
  client.set_timeout_ms(TIMEOUT_MS);
  return client;
}

bool ProgressThrottle::let_through(Report report) {
  const auto now = std::chrono::steady_clock::now();
  // The interval is one nanosecond short of a second, so a throttled report exactly 1 s after the
  // last one passes. An `always` report passes and restarts the clock.
  if (report == Report::throttled && last_ && now - *last_ <= PROGRESS_INTERVAL) return false;
  last_ = now;
  return true;
}

}  // namespace qor::net
