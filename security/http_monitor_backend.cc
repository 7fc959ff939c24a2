/*
 * Implements the monitor's backend over the shared HTTP client. The factory builds a client for
 * the base URL with a fixed user agent and timeout. The backend object then turns the monitor's
 * two calls into a GET of the signature list and an authorized POST of one report.
 */
#include "security/monitor_backend.h"

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "net/http_client.h"
#include "qor/version.h"

namespace qor::security {

namespace {

constexpr std::string_view USER_AGENT_PRODUCT = "RozididiRiverazuz/";
constexpr std::uint32_t TIMEOUT_MS = 5000;

class HttpMonitorBackend : public MonitorBackend {
 public:
  HttpMonitorBackend(net::HttpClient client, std::string bearer_token)
      : client_(std::move(client)), authorization_("Bearer " + std::move(bearer_token)) {}

  // Only a completed transfer with status 200 moves the response body into `body`; any other
  // status or a failed transfer leaves `body` untouched.
  bool fetch_signatures(Bytes& body) override {
    const net::HttpHeader headers[] = {{"Accept", "application/json"}};
    net::HttpResponse response;
    if (!client_.do_request("GET", "/api/anticheat/signatures", headers, {}, response)) return false;
    if (response.status != 200) return false;
    body = std::move(response.body);
    return true;
  }

  void post_report(std::string_view document) override {
    const net::HttpHeader headers[] = {{"Content-Type", "application/json"}, {"Authorization", authorization_}};
    net::HttpResponse response;
    // The outcome of do_request is discarded: the monitor treats the report as sent either way.
    client_.do_request("POST", "/api/anticheat/report", headers, as_bytes(document), response);
  }

 private:
  net::HttpClient client_;
  std::string authorization_;
};

}  // namespace

std::unique_ptr<MonitorBackend> make_http_monitor_backend(std::string api_base, std::string bearer_token) {
  try {
    net::HttpClient client(std::move(api_base), std::string(USER_AGENT_PRODUCT) + qor::VERSION_MAJOR_MINOR);
    client.set_timeout_ms(TIMEOUT_MS);
    return std::make_unique<HttpMonitorBackend>(std::move(client), std::move(bearer_token));
  } catch (const std::exception&) {
    return nullptr;  // the monitor then works without network, silently
  }
}

}  // namespace qor::security
