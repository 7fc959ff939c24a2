#include "net/http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <new>
#include <stdexcept>

#include "net/ca_bundle.h"
#include "platform/log.h"

namespace qor::net {

namespace {

constexpr std::string_view HTTPS_PREFIX = "https://";
constexpr std::string_view CONTENT_TYPE_PREFIX = "content-type:";
constexpr std::size_t INITIAL_BODY_CAPACITY = 8192;
constexpr long LOW_SPEED_LIMIT_BYTES_PER_SECOND = 1024;
constexpr long MAX_REDIRECTS = 5;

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

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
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

// Keeps the whole body in memory. Running out of memory aborts the transfer
// (a short count) rather than throwing through libcurl's C frames.
std::size_t write_body_cb(char* data, std::size_t size, std::size_t count, void* userdata) {
  const std::size_t n = size * count;
  auto* body = static_cast<Bytes*>(userdata);
  try {
    body->insert(body->end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + n);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return n;
}

// Sees every raw header line, status lines and redirect responses included.
// Never aborts the transfer.
std::size_t write_header_cb(char* data, std::size_t size, std::size_t count, void* userdata) {
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.size() <= CONTENT_TYPE_PREFIX.size() ||
      !ascii_iequals(line.substr(0, CONTENT_TYPE_PREFIX.size()), CONTENT_TYPE_PREFIX)) {
    return n;
  }
  line.remove_prefix(CONTENT_TYPE_PREFIX.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  static_cast<HttpResponse*>(userdata)->content_type.assign(line);
  return n;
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
  ProgressFn progress;
  CURL* easy = nullptr;

  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  void set_transport_options(const std::string& url);
  void set_method(std::string_view method, ByteView body);
  void set_callbacks(HttpResponse& response);

  // Download progress only, once body bytes have arrived; never cancels.
  static int xferinfo_cb(void* clientp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/,
                         curl_off_t /*ulnow*/) {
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
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

void HttpClient::set_timeout_ms(std::uint32_t timeout_ms) { impl_->timeout_ms = timeout_ms; }

void HttpClient::set_progress(ProgressFn progress) { impl_->progress = std::move(progress); }

void HttpClient::Impl::set_transport_options(const std::string& url) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_LIMIT_BYTES_PER_SECOND);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout_ms >= 1000 ? static_cast<long>(timeout_ms / 1000) : 1L);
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
  const std::string& ca_bundle = system_ca_bundle();
  if (!ca_bundle.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_bundle.c_str());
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

void HttpClient::Impl::set_callbacks(HttpResponse& response) {
  response.body.clear();
  if (response.body.capacity() < INITIAL_BODY_CAPACITY) {
    Bytes fresh;
    fresh.reserve(INITIAL_BODY_CAPACITY);
    response.body.swap(fresh);
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body_cb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, write_header_cb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
  if (progress) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, xferinfo_cb);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  }
}

bool HttpClient::do_request(std::string_view method, std::string_view path, std::span<const HttpHeader> headers,
                            ByteView body, HttpResponse& response) {
  if (impl_ == nullptr || impl_->easy == nullptr) {
    platform::log_line("HttpClient: curl handle null");
    return false;
  }
  CURL* easy = impl_->easy;
  curl_easy_reset(easy);
  impl_->set_transport_options(impl_->base_url + std::string(path));
  impl_->set_method(method, body);
  HeaderList header_list;
  if (!build_header_list(headers, header_list)) return false;
  if (header_list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  impl_->set_callbacks(response);

  const CURLcode rc = curl_easy_perform(easy);
  header_list.reset();
  if (rc != CURLE_OK) {
    platform::log_line(std::string("curl perform falló: ") + curl_easy_strerror(rc));
    return false;
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<std::int32_t>(status);
  return true;
}

}  // namespace qor::net
