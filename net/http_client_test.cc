/*
 * Checks parse_https_url's splitting and rejection rules, then HttpClient against a local TLS
 * backend whose answers are scripted per route as JSON, keyed "METHOD path". Each HttpClientTest
 * case builds a client on the backend's base URL, runs requests, and checks both the HttpResponse
 * and the requests the backend recorded (method, path, scheme, headers, body). Failures go through
 * failing_request, which captures stderr so the single log line can be compared exactly; for
 * transport errors, curl_failed builds the expected line from curl's own message. The stop test
 * sets the process-wide stop flag and must clear it before it ends.
 */
#include "net/http_client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/stop.h"
#include "tests/support/backend.h"
#include "tests/support/captured_stderr.h"

namespace qor::net {
namespace {

using nlohmann::json;
using test::StandInBackend;

// Sent on every request; the backend's record of the User-Agent header is compared to it.
constexpr const char* USER_AGENT = "ClientTest/1";

// The line a failed transfer logs, in curl's own words for `code`: they vary
// between curl versions ("Couldn't connect" became "Could not connect").
std::string curl_failed(CURLcode code) {
  // The prefix must match the client's log byte for byte, so only curl's message may vary and the
  // test stays correct across curl versions.
  return std::string("[sentrel/err] curl perform falló: ") + curl_easy_strerror(code) + "\n";
}

TEST(ParseHttpsUrl, SplitsHostPortAndPath) {
  struct Case {
    std::string url;
    std::string host;
    std::int32_t port;
    std::string path;
  };
  // These pin the lenient port conversion: "+8443", " 8443" and "8443x" all give 8443, with
  // trailing characters ignored. 70000 is kept because the port is not range-checked, and "user@h"
  // stays the host because user information is not split off.
  const Case cases[] = {
      {"https://h", "h", 443, "/"},
      {"https://h:8443/base/path?x=1", "h", 8443, "/base/path?x=1"},
      {"https://h/a#frag", "h", 443, "/a#frag"},
      {"https://h:+8443", "h", 8443, "/"},
      {"https://h:8443x/p", "h", 8443, "/p"},
      {"https://h: 8443", "h", 8443, "/"},
      {"https://h:70000", "h", 70000, "/"},
      {"https://user@h:1/p", "user@h", 1, "/p"},
  };
  for (const Case& c : cases) {
    const ParsedUrl parsed = parse_https_url(c.url);
    EXPECT_TRUE(parsed.ok) << c.url;
    EXPECT_TRUE(parsed.is_https) << c.url;
    EXPECT_EQ(parsed.host, c.host) << c.url;
    EXPECT_EQ(parsed.port, c.port) << c.url;
    EXPECT_EQ(parsed.path, c.path) << c.url;
  }
}

TEST(ParseHttpsUrl, RejectsUnusableUrls) {
  struct Case {
    std::string url;
    bool is_https;
  };
  const Case cases[] = {
      {"http://h", false},          {"HTTPS://h", false},       {"https:/", false},
      {"https://", true},           {"https:///p", true},       {"https://:8443", true},
      {"https://h:abc", true},      {"https://h:", true},       {"https://h:99999999999", true},
      {"https://h:+-1", true},
  };
  for (const Case& c : cases) {
    const ParsedUrl parsed = parse_https_url(c.url);
    EXPECT_FALSE(parsed.ok) << c.url;
    EXPECT_EQ(parsed.is_https, c.is_https) << c.url;
  }
}

TEST(HttpClient, ConstructorRejectsAnythingButAUsableHttpsBase) {
  // Each URL must throw with a message that embeds it verbatim; ADD_FAILURE is reached only if
  // construction succeeds.
  for (const std::string url : {"http://h", "HTTPS://h", "https://", "https:///p", "https://:8443", "https://h:abc"}) {
    try {
      HttpClient client(url, USER_AGENT);
      ADD_FAILURE() << url << " was accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "HttpClient: base_url debe ser https:// válido (recibido: " + url + ")");
    }
  }
}

// A client against a fresh stand-in backend, and the one log line a failing
// request writes.
class HttpClientTest : public testing::Test {
 protected:
  // Every client uses the same USER_AGENT, so any test can check that header.
  HttpClient client_for(const std::string& base) { return HttpClient(base, USER_AGENT); }

  bool request(HttpClient& client, std::string_view method, std::string_view path, HttpResponse& response,
               std::string_view body = {}, std::vector<HttpHeader> headers = {}) {
    // Default arguments let a GET omit the body and headers; the vector converts to the span
    // do_request takes, and the text body is viewed as bytes.
    return client.do_request(method, path, headers, as_bytes(body), response);
  }

  // Runs a request that must fail and returns what it logged.
  std::string failing_request(HttpClient& client, std::string_view path) {
    HttpResponse response;
    // Created before the request so that the one log line is captured; take() returns it once the
    // request has ended.
    qor::test::CapturedStderr captured_stderr;
    const bool ok = request(client, "GET", path, response);
    std::string log = captured_stderr.take();
    EXPECT_FALSE(ok);
    // A failed transfer leaves status untouched, so the fresh response's 0 must remain.
    EXPECT_EQ(response.status, 0);
    return log;
  }

  StandInBackend backend_;
};

TEST_F(HttpClientTest, GetSendsHeadersInOrderAndReadsTheAnswer) {
  // The client's base ends in "/base", so the backend must see "/base/x?q=1": base path and
  // request path joined, with the query kept.
  backend_.set_script({{"routes", {{"GET /base/x?q=1", {{{"status", 200}, {"json", {{"a", 1}}}}}}}}});
  HttpClient client = client_for(backend_.base_url() + "/base");
  HttpResponse response;
  // The "ignored" text is passed as a body but is not sent with a GET; the empty recorded body
  // below proves it.
  ASSERT_TRUE(request(client, "GET", "/x?q=1", response, "ignored",
                      {{"Accept", "application/json"}, {"X-First", "1"}, {"X-Second", "2"}}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "application/json");
  EXPECT_EQ(as_text(response.body), R"({"a":1})");

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/base/x?q=1");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("User-Agent"), USER_AGENT);
  std::vector<std::string> ours;
  // Only Accept and X- headers are kept, so headers the transfer adds itself do not affect the
  // comparison; the vector equality also checks their order.
  for (const auto& [name, value] : requests[0].headers) {
    if (name.starts_with("X-") || name == "Accept") ours.push_back(name + "=" + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Accept=application/json", "X-First=1", "X-Second=2"}));
}

TEST_F(HttpClientTest, PostSendsTheBodyOtherMethodsSendNone) {
  // The POST route gives only text, so its status is the backend's default; the PUT route answers
  // 204 with no body.
  backend_.set_script({{"routes", {{"POST /p", {{{"text", "ok"}}}}, {"PUT /p", {{{"status", 204}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  HttpResponse posted;
  ASSERT_TRUE(request(client, "POST", "/p", posted, R"({"k":"v"})", {{"Content-Type", "application/json"}}));
  HttpResponse put;
  // A custom method gets a body argument too, and the recorded empty body shows it was dropped.
  ASSERT_TRUE(request(client, "PUT", "/p", put, "not sent"));
  EXPECT_EQ(put.status, 204);

  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"k":"v"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(HttpClientTest, PathIsAppendedWithoutSlashFolding) {
  // A base ending in "/" plus a path starting with "/" gives "//x", because the path is appended
  // verbatim.
  HttpClient client = client_for(backend_.base_url() + "/");
  HttpResponse response;
  ASSERT_TRUE(request(client, "GET", "/x", response));
  ASSERT_EQ(backend_.requests().size(), 1u);
  EXPECT_EQ(backend_.requests()[0].path, "//x");
}

TEST_F(HttpClientTest, HttpErrorStatusIsACompletedTransfer) {
  backend_.set_script({{"routes", {{"GET /e", {{{"status", 500}, {"text", "boom"}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  // "/missing" has no route, so the backend answers 404 with its own text; both error statuses
  // still count as completed transfers, so the request returns true.
  for (const auto& [path, status, body] : {std::tuple{"/missing", 404, "no scripted answer"}, {"/e", 500, "boom"}}) {
    HttpResponse response;
    ASSERT_TRUE(request(client, "GET", path, response));
    EXPECT_EQ(response.status, status);
    EXPECT_EQ(as_text(response.body), body);
  }
}

TEST_F(HttpClientTest, ContentTypeComesFromTheLastHeaderLineSeen) {
  // raw_headers sends each line as written. The name matches in any case, the leading tab and the
  // trailing space are stripped but a trailing tab is kept, an empty value gives "", and the
  // redirect's type survives because /plain sends none.
  backend_.set_script({{"routes",
                        {{"GET /tab", {{{"raw_headers", {"content-TYPE:\tapplication/json "}}}}},
                         {"GET /empty", {{{"raw_headers", {"Content-Type:"}}}}},
                         {"GET /trailing-tab", {{{"raw_headers", {"Content-Type: text/plain\t"}}}}},
                         {"GET /redirected",
                          {{{"status", 302}, {"headers", {{"Location", "/plain"}, {"Content-Type", "text/html"}}}}}},
                         {"GET /plain", {{{"text", "no type"}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  for (const auto& [path, type] : {std::pair{"/tab", "application/json"},
                                   {"/empty", ""},
                                   {"/trailing-tab", "text/plain\t"},
                                   {"/redirected", "text/html"}}) {
    HttpResponse response;
    // Preset so the test can tell whether the client wrote the field at all; /plain alone shows it
    // is never reset.
    response.content_type = "untouched";
    ASSERT_TRUE(request(client, "GET", path, response)) << path;
    EXPECT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.content_type, type) << path;
  }
  HttpResponse plain;
  plain.content_type = "untouched";
  ASSERT_TRUE(request(client, "GET", "/plain", plain));
  EXPECT_EQ(plain.content_type, "untouched");
}

TEST_F(HttpClientTest, RedirectToPlainHttpIsATransportFailure) {
  // The Location points at the backend's plain-http address; following it is refused as an
  // unsupported protocol, and the scheme check confirms nothing reached the backend without TLS.
  backend_.set_script(
      {{"routes", {{"GET /r", {{{"status", 302}, {"headers", {{"Location", backend_.http_base_url() + "/leak"}}}}}},
                   {"GET /leak", {{{"text", "token seen in the clear"}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  EXPECT_EQ(failing_request(client, "/r"), curl_failed(CURLE_UNSUPPORTED_PROTOCOL));
  for (const auto& request : backend_.requests()) EXPECT_EQ(request.scheme, "https") << request.path;
}

TEST_F(HttpClientTest, FollowsFiveRedirectsButNotSix) {
  json routes;
  // Routes /r0 to /r5 each redirect to the next, ending at /r6. From /r1 that is five redirects
  // and succeeds; from /r0 it is six and fails.
  for (int i = 0; i < 6; ++i) {
    routes["GET /r" + std::to_string(i)] = {{{"status", 302}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}}};
  }
  routes["GET /r6"] = {{{"text", "end"}}};
  backend_.set_script({{"routes", routes}});
  HttpClient client = client_for(backend_.base_url());
  HttpResponse five;
  ASSERT_TRUE(request(client, "GET", "/r1", five));
  EXPECT_EQ(five.status, 200);
  EXPECT_EQ(as_text(five.body), "end");
  EXPECT_EQ(failing_request(client, "/r0"), curl_failed(CURLE_TOO_MANY_REDIRECTS));
}

TEST_F(HttpClientTest, UntrustedCertificateIsATransportFailure) {
  // A second backend whose certificate the client does not trust: verification fails before any
  // request is recorded.
  StandInBackend stranger(test::BackendCa::own);
  HttpClient client = client_for(stranger.base_url());
  EXPECT_EQ(failing_request(client, "/x"), curl_failed(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(HttpClientTest, TrustsCurlCaBundleWhenSslCertFileIsUnreadable) {
  // test_environment.cc points SSL_CERT_FILE at a missing file and
  // CURL_CA_BUNDLE at the CA of backend_.
  HttpClient client = client_for(backend_.base_url());
  HttpResponse response;
  ASSERT_TRUE(request(client, "GET", "/x", response));
  // No route is scripted, so the backend's 404 proves the TLS connection succeeded.
  EXPECT_EQ(response.status, 404);
}

TEST_F(HttpClientTest, UnreachableServerIsATransportFailure) {
  // Port 1 on loopback is expected to refuse the connection.
  HttpClient client = client_for("https://127.0.0.1:1");
  EXPECT_EQ(failing_request(client, "/x"), curl_failed(CURLE_COULDNT_CONNECT));
}

TEST_F(HttpClientTest, MovedFromClientHasNoHandle) {
  HttpClient client = client_for(backend_.base_url());
  HttpClient owner = std::move(client);
  // After the move, `client` holds no handle, so the request fails with the null-handle line and
  // no transfer.
  EXPECT_EQ(failing_request(client, "/x"), "[sentrel/err] HttpClient: curl handle null\n");
}

TEST_F(HttpClientTest, ProgressStartsWithTheFirstBodyByteAndKnowsTheTotalOnlyFromALength) {
  const std::string payload(200000, 'p');
  backend_.put_file("payload.bin", payload);
  backend_.set_script({{"routes", {{"GET /sized", {{{"file", "payload.bin"}}}},
                                   {"GET /unsized", {{{"file", "payload.bin"}, {"no_length", true}}}},
                                   {"GET /empty", {{{"status", 204}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  client.set_progress([&](std::uint64_t received, std::uint64_t total) { calls.emplace_back(received, total); });

  // /sized announces its length, so every call reports 200000 as the total; /unsized announces
  // none, so the total stays 0. In both, each call has received > 0 and the last call covers the
  // whole body.
  for (const auto& [path, total] : {std::pair{"/sized", payload.size()}, {"/unsized", std::size_t{0}}}) {
    calls.clear();
    HttpResponse response;
    ASSERT_TRUE(request(client, "GET", path, response));
    EXPECT_EQ(response.body.size(), payload.size());
    ASSERT_FALSE(calls.empty()) << path;
    for (const auto& [received, reported_total] : calls) {
      EXPECT_GT(received, 0u) << path;
      EXPECT_EQ(reported_total, total) << path;
    }
    EXPECT_EQ(calls.back().first, payload.size()) << path;
  }
  calls.clear();
  HttpResponse empty;
  ASSERT_TRUE(request(client, "GET", "/empty", empty));
  // A 204 carries no body bytes, so the callback is never called.
  EXPECT_TRUE(calls.empty());
}

TEST_F(HttpClientTest, PostFollowsRedirectsOnlyOnItsOwnHost) {
  const std::string other_host = backend_.base_url().replace(8, 9, "127.0.0.1");  // the same server, by address
  backend_.set_script({{"routes",
                        {{"POST /same", {{{"status", 307}, {"headers", {{"Location", "/in"}}}}}},
                         {"POST /other", {{{"status", 307}, {"headers", {{"Location", other_host + "/out"}}}}}},
                         {"GET /other", {{{"status", 302}, {"headers", {{"Location", other_host + "/out"}}}}}},
                         {"POST /in", {{{"text", "in"}}}},
                         {"POST /out", {{{"text", "leaked"}}}},
                         {"GET /out", {{{"text", "content network"}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  HttpResponse same;
  // 307 keeps the method and body, and the redirect stays on the same host, so the POST is
  // followed to /in.
  ASSERT_TRUE(request(client, "POST", "/same", same, "hwid"));
  EXPECT_EQ(as_text(same.body), "in");

  HttpResponse other;
  qor::test::CapturedStderr captured_stderr;
  // The 307 to the other host is refused before anything is sent there, with the exact line naming
  // the target.
  EXPECT_FALSE(request(client, "POST", "/other", other, "hwid"));
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] redirección de un POST a otro host rechazada: " + other_host + "/out\n");

  HttpResponse download;
  // A GET may follow a redirect to another host, so the body comes from /out there.
  ASSERT_TRUE(request(client, "GET", "/other", download));
  EXPECT_EQ(as_text(download.body), "content network");
  for (const auto& received : backend_.requests()) {
    EXPECT_FALSE(received.method == "POST" && received.path == "/out") << "the body went to another host";
  }
}

TEST_F(HttpClientTest, LimitsEndATransferThatTricklesOrOverflows) {
  backend_.put_file("5000.bin", std::string(5000, 'b'));
  // /trickle drips 2000 bytes every 100 ms (20000 B/s), well above the 1024 B/s low-speed floor,
  // so only the 1500 ms deadline can stop its 400000 bytes (about 20 s). /huge sends 17 MiB
  // without a length, over the default 16 MiB (16777216).
  backend_.set_script({{"routes",
                        {{"GET /trickle", {{{"body_bytes", 400000}, {"drip", {{"bytes", 2000}, {"interval_ms", 100}}}}}},
                         {"GET /sized", {{{"file", "5000.bin"}}}},
                         {"GET /unsized", {{{"file", "5000.bin"}, {"no_length", true}}}},
                         {"GET /huge", {{{"body_bytes", 17 << 20}, {"no_length", true}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  EXPECT_EQ(failing_request(client, "/huge"), "[sentrel/err] respuesta demasiado grande: más de 16777216 bytes\n");

  // The designated initializer leaves max_body_bytes at its default.
  client.set_limits({.deadline_ms = 1500});
  EXPECT_EQ(failing_request(client, "/trickle"), curl_failed(CURLE_OPERATION_TIMEDOUT));

  client.set_limits({.deadline_ms = 0, .max_body_bytes = 1000});
  // /sized announces 5000 and is refused at once; /unsized is aborted when byte 1001 arrives; both
  // log the same line.
  for (const char* path : {"/sized", "/unsized"}) {
    EXPECT_EQ(failing_request(client, path), "[sentrel/err] respuesta demasiado grande: más de 1000 bytes\n") << path;
  }
  client.set_limits({.deadline_ms = 0, .max_body_bytes = 5000});
  HttpResponse exact;
  // A body exactly at the limit passes, since only more than max_body_bytes aborts.
  ASSERT_TRUE(request(client, "GET", "/unsized", exact));
  EXPECT_EQ(exact.body.size(), 5000u);
}

// A streamed body reaches its sink piece by piece, after the head of the
// final answer; the sink's limit and refusals end the transfer.
TEST_F(HttpClientTest, StreamedBodyGoesToTheSinkWithinItsLimit) {
  backend_.put_file("5000.bin", std::string(5000, 'b'));
  backend_.set_script({{"routes",
                        {{"GET /moved", {{{"status", 302}, {"headers", {{"Location", "/range"}}}, {"text", "moved"}}}},
                         {"GET /range", {{{"file", "5000.bin"}}}},
                         {"GET /empty", {{{"status", 204}}}},
                         {"GET /unsized", {{{"file", "5000.bin"}, {"no_length", true}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  std::vector<AnswerHead> heads;
  std::string received;
  // What begin returns for each answer; the test changes it between requests.
  std::optional<std::uint64_t> limit = 1u << 20;
  bool refuse_writes = false;
  BodySink sink{.begin = [&](const AnswerHead& head) {
                  heads.push_back(head);
                  return limit;
                },
                .write = [&](ByteView piece) {
                  received += as_text(piece);
                  return !refuse_writes;
                }};
  auto streamed = [&](std::string_view path, std::vector<HttpHeader> headers = {}) {
    heads.clear();
    received.clear();
    HttpResponse response;
    qor::test::CapturedStderr captured_stderr;
    const bool ok = client.get_streamed(path, headers, sink, response);
    const std::string log = captured_stderr.take();
    return std::tuple(ok, response.status, log);
  };

  // /moved answers 302 with its own body, and the Range header goes with the followed request.
  // begin sees only the final 206, whose Content-Range and length of 10 (4990 to 4999 inclusive)
  // match the ten bytes written.
  EXPECT_EQ(streamed("/moved", {{"Range", "bytes=4990-"}}), std::tuple(true, 206, std::string()));
  ASSERT_EQ(heads.size(), 1u) << "the redirect's head and body are not the sink's";
  EXPECT_EQ(heads[0].status, 206);
  EXPECT_EQ(heads[0].content_range, "bytes 4990-4999/5000");
  EXPECT_EQ(heads[0].content_length, 10u);
  EXPECT_EQ(received, std::string(10, 'b'));

  EXPECT_EQ(streamed("/empty"), std::tuple(true, 204, std::string()));
  ASSERT_EQ(heads.size(), 1u) << "an answer without a body is seen too";
  EXPECT_EQ(heads[0].status, 204);

  limit = 1000;
  // Without Range, /range announces 5000 bytes, over the sink's 1000, so it aborts before any
  // write; status stays 0.
  EXPECT_EQ(streamed("/range"),
            std::tuple(false, 0, std::string("[sentrel/err] respuesta demasiado grande: más de 1000 bytes\n")));
  EXPECT_EQ(received, "") << "an announced length over the limit stops it before the body";
  EXPECT_EQ(streamed("/unsized"),
            std::tuple(false, 0, std::string("[sentrel/err] respuesta demasiado grande: más de 1000 bytes\n")));
  // With no length announced, the first 1000 bytes are written, then the excess aborts.
  EXPECT_EQ(received, std::string(1000, 'b')) << "the bytes up to the limit still arrive";

  limit = std::nullopt;
  // A nullopt from begin aborts without a client log line, since the sink is expected to have
  // logged why.
  EXPECT_EQ(streamed("/range"), std::tuple(false, 0, std::string()));
  EXPECT_EQ(received, "");
  limit = 1u << 20;
  refuse_writes = true;
  // write returning false also aborts silently, leaving the logging to the sink.
  EXPECT_EQ(streamed("/range"), std::tuple(false, 0, std::string()));
}

TEST_F(HttpClientTest, StopRequestAbortsARequestUnderWay) {
  // The route stops sending partway, so without a stop the request would hang until the low-speed
  // rule ends it (30 s by default).
  backend_.set_script({{"routes", {{"GET /stalled", {{{"body_bytes", 1000}, {"stall_after", 10}}}}}}});
  HttpClient client = client_for(backend_.base_url());
  // The jthread joins when the test ends, after the stop flag has been set.
  std::jthread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    platform::request_stop();
  });
  const std::string log = failing_request(client, "/stalled");
  // Cleared right away so that later tests in the process are not cancelled by the stop flag.
  platform::clear_stop_for_testing();
  EXPECT_EQ(log, "[sentrel/err] petición cancelada: el proceso se está deteniendo\n");
}

}  // namespace
}  // namespace qor::net
