#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "net/ca_bundle.h"
#include "platform/ascii.h"
#include "platform/log.h"
#include "platform/stop.h"

namespace qor::net {

namespace {

constexpr std::string_view HTTPS_PREFIX = "https://";
constexpr std::string_view CONTENT_TYPE_PREFIX = "content-type:";
constexpr std::string_view CONTENT_RANGE_PREFIX = "content-range:";
constexpr std::string_view CONTENT_LENGTH_PREFIX = "content-length:";
constexpr std::size_t INITIAL_BODY_CAPACITY = 8192;
constexpr long LOW_SPEED_LIMIT_BYTES_PER_SECOND = 1024;
constexpr long MAX_REDIRECTS = 5;
constexpr std::string_view LOCATION_PREFIX = "location:";
// How long one wait for the transfer's sockets may last; the stop descriptor
// wakes it earlier.
constexpr int POLL_MS = 1000;

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global initialisation must run exactly once, before the first
// easy handle, even when several threads construct clients together. It is
// never undone: clients may live until the process ends.
void ensure_curl_global_init() {
  static const bool curl_global_inited = (curl_global_init(CURL_GLOBAL_ALL), true);
  (void)curl_global_inited;
}

// The decimal conversion of a port text: leading white space and one sign
// accepted, digits up to the first non-digit, the value must fit 32 bits.
bool parse_port(std::string_view text, std::int32_t& port) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
    text.remove_prefix(1);
  }
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  return error == std::errc() && end != text.data();
}

// What the callbacks of one request share.
struct Transfer {
  HttpResponse& response;
  std::uint64_t max_body_bytes = 0;
  bool post = false;           // redirects must then stay on the base host
  const ParsedUrl* base = nullptr;
  BodySink* sink = nullptr;    // a streamed body goes there
  AnswerHead head;             // of the response whose headers arrive
  bool began = false;          // the sink has seen the final answer's head
  std::uint64_t received = 0;  // body bytes of the final answer
  bool too_large = false;      // the body passed max_body_bytes
  bool refused = false;        // the sink ended the transfer (and said why)
  std::string refused_redirect;  // a POST's Location that leaves the host
};

// How many more body bytes the transfer's limit allows.
std::uint64_t room_left(const Transfer& transfer) {
  return transfer.max_body_bytes - std::min(transfer.received, transfer.max_body_bytes);
}

// Lets the sink see the final answer's head, once; it may lower the limit.
bool begin_streamed_body(Transfer& transfer) {
  if (transfer.began) return !transfer.refused;
  transfer.began = true;
  const std::optional<std::uint64_t> limit = transfer.sink->begin(transfer.head);
  if (!limit) {
    transfer.refused = true;
    return false;
  }
  transfer.max_body_bytes = std::min(transfer.max_body_bytes, *limit);
  if (transfer.head.content_length && *transfer.head.content_length > transfer.max_body_bytes) {
    transfer.too_large = true;
    return false;
  }
  return true;
}

// Keeps the whole body in memory, or hands it to the sink, up to the
// transfer's limit. Exceeding it, a sink's refusal, or running out of memory
// aborts the transfer (a short count) rather than throwing through libcurl's
// C frames.
std::size_t write_body_cb(char* data, std::size_t size, std::size_t count, void* userdata) {
  const std::size_t n = size * count;
  auto* transfer = static_cast<Transfer*>(userdata);
  if (transfer->sink != nullptr && !begin_streamed_body(*transfer)) return 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (const std::uint64_t allowed = room_left(*transfer); n > allowed) {
    // A sink still gets the bytes up to the limit: they may be all it wanted.
    if (transfer->sink != nullptr && allowed > 0) (void)transfer->sink->write(ByteView(bytes, allowed));
    transfer->too_large = true;
    return 0;
  }
  transfer->received += n;
  if (transfer->sink != nullptr) {
    if (transfer->sink->write(ByteView(bytes, n))) return n;
    transfer->refused = true;
    return 0;
  }
  try {
    transfer->response.body.insert(transfer->response.body.end(), bytes, bytes + n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// The value of a header line whose name is `prefix` (lower case, colon
// included), surrounding blanks and the line end removed; nullopt for any
// other line.
std::optional<std::string_view> header_value(std::string_view line, std::string_view prefix) {
  if (line.size() <= prefix.size() || !platform::equals_ignoring_ascii_case(line.substr(0, prefix.size()), prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  return line;
}

// "HTTP/x 302 ...": the status code, 0 for any other line.
long status_of(std::string_view line) {
  if (!line.starts_with("HTTP/")) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  std::from_chars(line.data() + space + 1, line.data() + line.size(), code);
  return code;
}

// A redirect target relative to the request (no scheme, no "//") stays on
// its host; an absolute one must name the base's host and port.
bool stays_on_host(std::string_view location, const ParsedUrl& base) {
  const std::size_t scheme = location.find("://");
  const bool relative = !location.starts_with("//") &&
                        (scheme == std::string_view::npos || location.find('/') < scheme);
  if (relative) return true;
  const ParsedUrl target = parse_https_url(location);
  return target.ok && platform::equals_ignoring_ascii_case(target.host, base.host) && target.port == base.port;
}

// The decimal value of a Content-Length line; nullopt when it is not one.
std::optional<std::uint64_t> length_of(std::string_view value) {
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

// Sees every raw header line, status lines and redirect responses included.
// Keeps the last Content-Type, and the range and length of the response
// whose headers arrive; aborts a POST that is redirected to another host
// before its body is sent there.
std::size_t write_header_cb(char* data, std::size_t size, std::size_t count, void* userdata) {
  const std::size_t n = size * count;
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::string_view line(data, n);
  if (const long status = status_of(line); status != 0) {
    transfer->head = AnswerHead{.status = static_cast<std::int32_t>(status)};
  } else if (const auto type = header_value(line, CONTENT_TYPE_PREFIX)) {
    transfer->response.content_type.assign(*type);
  } else if (const auto range = header_value(line, CONTENT_RANGE_PREFIX)) {
    transfer->head.content_range.assign(*range);
  } else if (const auto length = header_value(line, CONTENT_LENGTH_PREFIX)) {
    transfer->head.content_length = length_of(*length);
  } else if (const auto location = header_value(line, LOCATION_PREFIX);
             location && transfer->post && transfer->head.status / 100 == 3 &&
             !stays_on_host(*location, *transfer->base)) {
    transfer->refused_redirect.assign(*location);
    return 0;
  }
  return n;
}

// The one log line of a failed transfer, naming the cause the callbacks saw.
void log_failure(CURLcode rc, const Transfer& transfer) {
  if (platform::stop_requested()) {
    platform::log_line("petición cancelada: el proceso se está deteniendo");
  } else if (transfer.refused) {
    // The sink said why.
  } else if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    platform::log_line("respuesta demasiado grande: más de " + std::to_string(transfer.max_body_bytes) + " bytes");
  } else if (!transfer.refused_redirect.empty()) {
    platform::log_line("redirección de un POST a otro host rechazada: " + transfer.refused_redirect);
  } else {
    platform::log_line(std::string("curl perform falló: ") + curl_easy_strerror(rc));
  }
}

// Lines "name: value" in the given order; empty headers give no list.
bool build_header_list(std::span<const HttpHeader> headers, HeaderList& list) {
  for (const HttpHeader& header : headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr) {
      platform::log_line("curl_slist_append falló: " + header.name);
      return false;
    }
    (void)list.release();  // `appended` heads the same list
    list.reset(appended);
  }
  return true;
}

}  // namespace

struct HttpClient::Impl {
  std::string base_url;
  ParsedUrl parsed;
  std::string user_agent;
  std::uint32_t timeout_ms = 30000;
  TransferLimits limits;
  ProgressFn progress;
  CURL* easy = nullptr;
  // Runs the easy handle's transfers, so that a wait for the sockets can
  // watch the stop descriptor too.
  CURLM* multi = nullptr;

  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void set_transport_options(const std::string& url);
  void set_method(std::string_view method, ByteView body);
  void set_callbacks(Transfer& transfer);
  CURLcode perform();
  bool request(std::string_view method, std::string_view path, std::span<const HttpHeader> headers, ByteView body,
               HttpResponse& response, BodySink* sink);

  // Download progress, once body bytes have arrived. Cancels only for a stop
  // request.
  static int xferinfo_cb(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
                         curl_off_t /*ulnow*/) {
    if (platform::stop_requested()) return 1;
    const auto* impl = static_cast<const Impl*>(clientp);
    if (impl != nullptr && impl->progress && dlnow > 0) {
      impl->progress(static_cast<std::uint64_t>(dlnow), dltotal > 0 ? static_cast<std::uint64_t>(dltotal) : 0);
    }
    return 0;
  }
};

ParsedUrl parse_https_url(std::string_view url) {
  ParsedUrl parsed;
  if (!url.starts_with(HTTPS_PREFIX)) return parsed;
  parsed.is_https = true;
  const std::string_view rest = url.substr(HTTPS_PREFIX.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  parsed.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const std::size_t colon = authority.find(':');
  if (colon == std::string_view::npos) {
    parsed.host = authority;
    parsed.port = 443;
  } else {
    parsed.host = authority.substr(0, colon);
    if (!parse_port(authority.substr(colon + 1), parsed.port)) return parsed;
  }
  parsed.ok = !parsed.host.empty();
  return parsed;
}

HttpClient::HttpClient(std::string base_url, std::string user_agent) : impl_(std::make_unique<Impl>()) {
  impl_->base_url = std::move(base_url);
  impl_->user_agent = std::move(user_agent);
  impl_->parsed = parse_https_url(impl_->base_url);
  if (!impl_->parsed.ok || !impl_->parsed.is_https) {
    throw std::runtime_error("HttpClient: base_url debe ser https:// válido (recibido: " + impl_->base_url + ")");
  }
  ensure_curl_global_init();
  impl_->easy = curl_easy_init();
  if (impl_->easy == nullptr) throw std::runtime_error("curl_easy_init falló");
  impl_->multi = curl_multi_init();
  if (impl_->multi == nullptr) throw std::runtime_error("curl_multi_init falló");
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::set_timeout_ms(std::uint32_t timeout_ms) { impl_->timeout_ms = timeout_ms; }

void HttpClient::set_progress(ProgressFn progress) { impl_->progress = std::move(progress); }

void HttpClient::set_limits(const TransferLimits& limits) { impl_->limits = limits; }

void HttpClient::Impl::set_transport_options(const std::string& url) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT_BYTES_PER_SECOND);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout_ms >= 1000 ? static_cast<long>(timeout_ms / 1000) : 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline_ms));
  curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(std::min<std::uint64_t>(
                                                        limits.max_body_bytes, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  // The sign-in carries the player's token and machine identifier: neither the
  // request nor any redirect may leave TLS.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // Requests run on worker threads, where libcurl's timeout signals are unsafe.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Only the store found here: never a path compiled into libcurl.
  const TrustStore& trust = system_trust_store();
  curl_easy_setopt(easy, CURLOPT_CAINFO, trust.bundle.empty() ? nullptr : trust.bundle.c_str());
  curl_easy_setopt(easy, CURLOPT_CAPATH, trust.directory.empty() ? nullptr : trust.directory.c_str());
}

void HttpClient::Impl::set_method(std::string_view method, ByteView body) {
  if (method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // libcurl copies the string, so the temporary may go at once.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
}

void HttpClient::Impl::set_callbacks(Transfer& transfer) {
  Bytes& body = transfer.response.body;
  body.clear();
  if (body.capacity() < INITIAL_BODY_CAPACITY) {
    Bytes fresh;
    fresh.reserve(INITIAL_BODY_CAPACITY);
    body.swap(fresh);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body_cb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, write_header_cb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
}

// The transfer of the easy handle, on the multi handle. Between two steps it
// waits for the transfer's sockets and the stop descriptor together, so a
// stop request aborts it at once instead of at libcurl's next progress call.
CURLcode HttpClient::Impl::perform() {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  int running = 1;
  while (!platform::stop_requested()) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      const CURLMsg* message = curl_multi_info_read(multi, &queued);
      result = message != nullptr && message->msg == CURLMSG_DONE ? message->data.result : CURLE_FAILED_INIT;
      break;
    }
    curl_waitfd stop{platform::stop_fd(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi, &stop, 1, POLL_MS, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, easy);
  return result;
}

bool HttpClient::do_request(std::string_view method, std::string_view path, std::span<const HttpHeader> headers,
                            ByteView body, HttpResponse& response) {
  return request(method, path, headers, body, response, nullptr);
}

bool HttpClient::get_streamed(std::string_view path, std::span<const HttpHeader> headers, BodySink& sink,
                              HttpResponse& response) {
  return request("GET", path, headers, {}, response, &sink);
}

bool HttpClient::request(std::string_view method, std::string_view path, std::span<const HttpHeader> headers,
                         ByteView body, HttpResponse& response, BodySink* sink) {
  if (impl_ == nullptr || impl_->easy == nullptr) {
    platform::log_line("HttpClient: curl handle null");
    return false;
  }
  return impl_->request(method, path, headers, body, response, sink);
}

bool HttpClient::Impl::request(std::string_view method, std::string_view path, std::span<const HttpHeader> headers,
                               ByteView body, HttpResponse& response, BodySink* sink) {
  curl_easy_reset(easy);
  set_transport_options(base_url + std::string(path));
  set_method(method, body);
  HeaderList header_list;
  if (!build_header_list(headers, header_list)) return false;
  if (header_list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  Transfer transfer{
      .response = response, .max_body_bytes = limits.max_body_bytes, .post = method == "POST", .base = &parsed,
      .sink = sink};
  set_callbacks(transfer);

  const CURLcode rc = perform();
  header_list.reset();
  if (rc != CURLE_OK) {
    log_failure(rc, transfer);
    return false;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  // An answer without a body reaches the sink only now.
  transfer.head.status = static_cast<std::int32_t>(status);
  if (sink != nullptr && !begin_streamed_body(transfer)) {
    if (transfer.too_large) log_failure(CURLE_FILESIZE_EXCEEDED, transfer);
    return false;
  }
  response.status = static_cast<std::int32_t>(status);
  return true;
}

}  // namespace qor::net
