// The monitor's backend against the stand-in HTTPS backend on loopback.
#include "security/monitor_backend.h"

#include <gtest/gtest.h>

#include "security/monitor.h"
#include "tests/support/backend.h"
#include "tests/support/scoped_env.h"

namespace qor::security {
namespace {

using nlohmann::json;

// Route keys are the method, a space and the path; the last test rebuilds this form from each
// recorded request to check which route it hit.
const std::string SIGNATURES_ROUTE = "GET /api/anticheat/signatures";
const std::string REPORT_ROUTE = "POST /api/anticheat/report";

// Members are built in declaration order, so the server exists before its CA file path is read
// into SSL_CERT_FILE. CURL_CA_BUNDLE is unset so that no other bundle can be trusted instead.
class HttpMonitorBackendTest : public testing::Test {
 protected:
  test::StandInBackend server_;
  test::ScopedEnv trust_{"SSL_CERT_FILE", server_.ca_file().string()};
  test::ScopedEnv no_second_choice_{"CURL_CA_BUNDLE", std::nullopt};
};

TEST_F(HttpMonitorBackendTest, FetchUsesOnlyA200Answer) {
  // The signature route answers first with a JSON body and then with 404, so the first fetch
  // succeeds and the second fails.
  server_.set_script({{"routes", {{SIGNATURES_ROUTE, {{{"json", {{"signatures", json::array()}}}}, {{"status", 404}}}}}}});
  auto backend = make_http_monitor_backend(server_.base_url(), "tok");
  ASSERT_NE(backend, nullptr);
  Bytes body;
  ASSERT_TRUE(backend->fetch_signatures(body));
  EXPECT_EQ(as_text(body), R"({"signatures":[]})");
  EXPECT_FALSE(backend->fetch_signatures(body));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].scheme, "https");
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/anticheat/signatures");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // The user agent is the fixed product prefix followed by the major.minor version, here 0.1.
  EXPECT_EQ(requests[0].header("User-Agent"), "RozididiRiverazuz/0.1");
}

TEST_F(HttpMonitorBackendTest, UnusableBaseUrlGivesNoBackend) {
  // A plain http URL, an empty string and a scheme without a host each make the factory return
  // null.
  for (const char* base : {"http://localhost", "", "https://"}) {
    EXPECT_EQ(make_http_monitor_backend(base, "tok"), nullptr) << base;
  }
}

TEST_F(HttpMonitorBackendTest, MonitorDownloadsAtStartAndPostsEachNewFinding) {
  // Both routes answer 500. The start-up download fails, so the built-in list stays in force. The
  // report fails too, yet the second pass posts nothing: the finding's id was recorded before the
  // post.
  server_.set_script({{"routes", {{SIGNATURES_ROUTE, {{{"status", 500}}}}, {REPORT_ROUTE, {{{"status", 500}}}}}}});
  MonitorSeams seams = platform_seams(make_http_monitor_backend(server_.base_url(), "tok-1"));
  const Detection finding{.signature_id = 7, .cheat_name = "Herramienta \xC3\xB1", .severity = 3,
                          .evidence = "proceso visto", .detected_at = 5'000'000};
  // Only the machine probes are replaced; the game lookup and the game probes stay the platform's
  // own.
  seams.machine_probes = {[&finding](const SignatureDb&) { return std::vector{finding}; }};
  Monitor monitor({.api_base = server_.base_url(), .report_uuid = "u-9", .bearer_token = "tok-1"}, std::move(seams));
  EXPECT_FALSE(monitor.run_iteration());
  EXPECT_FALSE(monitor.run_iteration());  // a failed report still counts as sent

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Pass 2 is neither the 1st nor a 12th pass, so it downloads nothing and only these two requests
  // arrive.
  EXPECT_EQ(requests[0].method + " " + requests[0].path, SIGNATURES_ROUTE);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, REPORT_ROUTE);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-1");
  // Collects the two header names in arrival order, to check that Content-Type is sent before
  // Authorization.
  std::vector<std::string> names;
  for (const auto& [name, value] : requests[1].headers) {
    if (name == "Content-Type" || name == "Authorization") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization"}));
  // detected_at of 5'000'000 ns becomes 5 ms; type reads process_name because the finding leaves
  // it at its default.
  EXPECT_EQ(requests[1].body,
            "{\"cheat_name\":\"Herramienta \xC3\xB1\",\"detected_at\":5,\"evidence\":\"proceso visto\","
            "\"severity\":3,\"signature_id\":7,\"type\":\"process_name\",\"uuid\":\"u-9\"}");
}

}  // namespace
}  // namespace qor::security
