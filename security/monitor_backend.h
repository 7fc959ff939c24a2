// The monitor's two conversations with the backend, behind an interface so the
// monitor can be run against a recording stand-in. An implementation belongs
// to one monitor and is used from its thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace qor::security {

class MonitorBackend {
 public:
  virtual ~MonitorBackend() = default;

  // GET of the signature list. True only when the transfer completed with
  // status 200; `body` then holds the response body.
  virtual bool fetch_signatures(Bytes& body) = 0;

  // POST of one report document. The outcome is not reported: the monitor
  // counts the finding as reported either way.
  virtual void post_report(std::string_view document) = 0;
};

// The backend over HTTPS at `api_base`, with a client of its own (user agent
// "RozididiRiverazuz/0.1", 5 s connection timeout). Reports carry
// "Authorization: Bearer " + `bearer_token`. None when `api_base` is not a
// usable https URL; nothing is logged then.
std::unique_ptr<MonitorBackend> make_http_monitor_backend(std::string api_base, std::string bearer_token);

}  // namespace qor::security
