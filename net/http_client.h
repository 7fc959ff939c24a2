// The HTTPS transport to the backend: one blocking client over one libcurl
// easy handle, bound to one https base URL. A client serves one thread at a
// time; parallel work uses separate clients. TLS 1.2 or newer with peer and
// host-name verification; the request and every redirect must stay on https,
// and a POST (it carries the player's token or the machine identifier) never
// follows a redirect to another host. A stop request
// (qor::platform::request_stop) aborts a request under way at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace qor::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Filled by do_request. The client never resets `status` or `content_type`:
// use a fresh response for each request.
struct HttpResponse {
  std::int32_t status = 0;   // final status after redirects; set only when the transfer completed
  std::string content_type;  // last Content-Type line received, redirects included
  Bytes body;                // body of the final response; cleared by every request
};

struct ParsedUrl {
  bool ok = false;  // is_https and a non-empty host with a convertible port
  bool is_https = false;
  std::string host;
  std::int32_t port = 0;  // 443 when the URL names none; not range-checked
  std::string path;       // starts with "/"; query and fragment included
};

// Splits "https://host[:port][/path]". Only the exact lowercase scheme is
// recognised; user information and bracketed IPv6 literals are not: the first
// ":" of the authority always separates host and port.
ParsedUrl parse_https_url(std::string_view url);

// Receives (bytes received so far, total expected or 0 when unknown).
using ProgressFn = std::function<void(std::uint64_t received, std::uint64_t total)>;

// What one request may cost. The defaults suit the backend's JSON documents;
// a package download lifts the deadline (the low-speed rule still applies)
// and allows the package's size.
struct TransferLimits {
  // The whole request, connection to last byte, in milliseconds; 0: none.
  std::uint32_t deadline_ms = 60000;
  // The largest body accepted: the transfer is aborted as soon as more
  // arrives, or at once when the announced length is larger.
  std::uint64_t max_body_bytes = std::uint64_t{16} << 20;
};

// What a streamed answer says before its body.
struct AnswerHead {
  std::int32_t status = 0;
  std::string content_range;                    // the Content-Range value; empty when none came
  std::optional<std::uint64_t> content_length;  // the announced body length
};

// Takes a streamed body as it arrives, in place of HttpResponse::body. Both
// are called on the requesting thread.
struct BodySink {
  // Once the final answer's headers are in, before its first body byte (for
  // an answer without a body, when the transfer ends): the most body bytes
  // to take from this answer (more, announced or arriving, abort the
  // transfer as too large), or nullopt to abort it at once, having logged
  // why.
  std::function<std::optional<std::uint64_t>(const AnswerHead& head)> begin;
  // Each piece of the body, in order; false aborts the transfer, the callee
  // having logged why.
  std::function<bool(ByteView piece)> write;
};

class HttpClient {
 public:
  // Throws std::runtime_error when `base_url` is not a usable https URL or no
  // easy handle can be created.
  HttpClient(std::string base_url, std::string user_agent);
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Both apply to every later request. The timeout bounds the connection
  // phase; a running transfer is aborted only when it stays below 1024 bytes
  // per second for timeout_ms / 1000 seconds (at least 1). Default 30000.
  void set_timeout_ms(std::uint32_t timeout_ms);
  // Called during transfers, on the requesting thread, once body bytes have
  // arrived; it cannot cancel a transfer. An empty function turns it off.
  void set_progress(ProgressFn progress);
  // Applies to every later request. Default: TransferLimits{}.
  void set_limits(const TransferLimits& limits);

  // Sends `method` to base_url + `path` (appended verbatim). "POST" sends
  // `body`, which must stay alive during the call; "GET" and any other
  // (custom) method send none. True when the transfer completed at the HTTP
  // level, whatever the status; false with one log line on any transport
  // failure, a body over the limit, a refused redirect, a passed deadline or
  // a stop request; `status` then untouched and `body` possibly partial.
  bool do_request(std::string_view method, std::string_view path, std::span<const HttpHeader> headers,
                  ByteView body, HttpResponse& response);

  // A GET whose body goes to `sink` as it arrives instead of into
  // response.body; otherwise as do_request. The limits' max_body_bytes still
  // bounds every answer; begin() may lower it for the one that came.
  bool get_streamed(std::string_view path, std::span<const HttpHeader> headers, BodySink& sink,
                    HttpResponse& response);

 private:
  struct Impl;
  bool request(std::string_view method, std::string_view path, std::span<const HttpHeader> headers, ByteView body,
               HttpResponse& response, BodySink* sink);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::net
