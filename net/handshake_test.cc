#include "net/handshake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "crypto/hash.h"
#include "net/handshake_fixture.h"
#include "tests/support/captured_stderr.h"

namespace qor::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Matches the path of the bundle_url that ready() announces, which is base_url + "/bundle/r1".
constexpr const char* BUNDLE_ROUTE = "GET /bundle/r1";
// Mixes upper- and lower-case hex; the first test expects the parsed key back in lower case, so
// both cases must be accepted.
const std::string SESSION_KEY_HEX = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// Starts with the 9-byte magic, then a repeating filler; resize cuts it to exactly `size`, so
// package(8) is shorter than the magic and fails the magic check.
std::string package(std::size_t size) {
  std::string bytes = "QORMODPKG";
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>(i * 13 + 5));
  bytes.resize(size);
  return bytes;
}

// A bare status answer, and a 202 whose body is `body` or nothing at all when it is nullopt.
json status(int code) { return {{"status", code}}; }
json pending(std::optional<json> body) {
  json answer = {{"status", 202}};
  if (body) answer["json"] = *body;
  return answer;
}

// The handshake of a single package.
class HandshakeTest : public HandshakeFixture {
 protected:
  // An empty bearer would make do_handshake fail before any request. The hwid bytes i*8+7 give 07,
  // 0f, 17, … which is the hwid_hex the exact-request test expects.
  HandshakeTest() {
    options_.mojang_bearer = "tok-123";
    for (std::size_t i = 0; i < options_.hwid.size(); ++i) options_.hwid[i] = static_cast<std::uint8_t>(i * 8 + 7);
    backend_.put_file("r1.pkg", package_);
  }
  // The 200 answer; `fields` are merged into its body (null removes a key).
  json ready(const json& fields = json::object()) const {
    json body = {{"session_id", "s-1"},
                 {"session_key", SESSION_KEY_HEX},
                 {"bundle_url", backend_.base_url() + "/bundle/r1"},
                 {"bundle_etag", "r1"},
                 {"bundle_size", package_.size()}};
    // JSON merge patch: a field set to null removes that key, which is how tests drop bundle_etag
    // or bundle_size.
    body.merge_patch(fields);
    return {{"status", 200}, {"json", body}};
  }

  // The answers of the sign-in, and the package served as r1.pkg.
  void script(const std::vector<json>& auth_answers,
              const std::vector<json>& bundle_answers = {json{{"file", "r1.pkg"}}}) {
    backend_.set_script({{"routes", {{AUTH_ROUTE, auth_answers}, {BUNDLE_ROUTE, bundle_answers}}}});
  }

  // Where a download for tag r1 is staged until it is committed as bundle-r1.qormodpkg.
  fs::path part_file() const { return bundle::vivivada_cache_root() / "inst-1" / "bundle-r1.qormodpkg.part"; }

  // What a run that stopped after `size` bytes of the package left.
  void leave_part(std::size_t size, char flip = 0) {
    fs::create_directories(part_file().parent_path());
    std::string part = package_.substr(0, size);
    // XOR with `flip` changes the last byte; the default 0 leaves the part a true prefix of the
    // package.
    part.back() = static_cast<char>(part.back() ^ flip);
    test::write_file(part_file(), part);
  }

  // The Range header of every package request, in order ("" for none).
  std::vector<std::string> package_ranges() const {
    std::vector<std::string> ranges;
    for (const auto& request : backend_.requests()) {
      if (request.path == "/bundle/r1") ranges.push_back(request.header("Range"));
    }
    return ranges;
  }

  // Runs a handshake that must fail; returns everything it logged.
  std::string failing_handshake() {
    qor::test::CapturedStderr captured_stderr;
    const bool ok = handshake();
    std::string log = captured_stderr.take();
    EXPECT_FALSE(ok);
    return log;
  }

  // Returns the last line with its newline. For "x\ny\n": end is 3, rfind from 2 finds the newline
  // at 1, giving "y\n"; a single line has no earlier newline, so the whole log is returned.
  static std::string last_line(const std::string& log) {
    const std::size_t end = log.size() > 0 ? log.size() - 1 : 0;
    const std::size_t start = log.rfind('\n', end > 0 ? end - 1 : 0);
    return start == std::string::npos ? log : log.substr(start + 1);
  }

  const std::string package_ = package(70000);
};

// No cache yet, so the package is downloaded and committed; bundle stays empty because the cache
// holds it. The final progress report (size, size) comes from the completed-package check, and
// there are no waits because the first answer is 200.
TEST_F(HandshakeTest, SignsInDownloadsAndCaches) {
  script({ready()});
  ASSERT_TRUE(handshake());
  EXPECT_EQ(result_.session_id, "s-1");
  EXPECT_EQ(crypto::to_hex(result_.session_key.bytes), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  EXPECT_TRUE(result_.bundle.empty()) << "the package is in the cache, not in memory";
  EXPECT_FALSE(result_.from_cache);
  EXPECT_FALSE(result_.resumed);
  EXPECT_FALSE(result_.is_modpack);
  EXPECT_EQ(result_.cache_path, home_.path() / ".corvalinclient/vaskor-bundle-cache/inst-1/bundle-r1.qormodpkg");
  EXPECT_EQ(test::read_file(result_.cache_path), package_);
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "download", "cache"}));
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), std::pair(std::uint64_t{package_.size()}, std::uint64_t{package_.size()}));
  EXPECT_TRUE(waits_.empty());
}

TEST_F(HandshakeTest, SignInRequestAndPackageRequestAreExact) {
  script({ready()});
  ASSERT_TRUE(handshake());
  const auto requests = backend_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& auth = requests[0];
  EXPECT_EQ(auth.method, "POST");
  EXPECT_EQ(auth.path, "/api/vivivada/auth");
  // Keys in ascending order, compact; vivivada_version is the default taken from qor::VERSION.
  EXPECT_EQ(auth.body,
            R"({"accepts_modpack_v2":true,"accepts_pending":true,)"
            R"("hwid_hex":"070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff",)"
            R"("instance_id":"inst-1","vivivada_version":"0.1.0"})");
  std::vector<std::string> names;
  for (const auto& [name, value] : auth.headers) {
    if (name == "Content-Type" || name == "Authorization" || name == "Accept") names.push_back(name + ": " + value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer tok-123",
                                             "Accept: application/json"}));
  EXPECT_EQ(auth.header("User-Agent"), "RozididiRiverazuz/0.1.0");

  const auto& download = requests[1];
  EXPECT_EQ(download.method, "GET");
  EXPECT_EQ(download.path, "/bundle/r1");
  EXPECT_EQ(download.header("Accept"), "application/octet-stream");
  // The package request carries no bearer token.
  EXPECT_EQ(download.header("Authorization"), "");
}

// 200 is clamped up to 1000 and 60000 down to 15000; an object without retry_after_ms goes back to
// 5000. Each of the three 202s reports "server-prepare" once.
TEST_F(HandshakeTest, WaitsAsTheBackendAsksWithinBounds) {
  script({pending(json{{"retry_after_ms", 200}}), pending(json{{"retry_after_ms", 60000}}), pending(json::object()),
          ready()});
  ASSERT_TRUE(handshake());
  EXPECT_EQ(waits_, (std::vector<std::uint32_t>{1000, 15000, 5000}));
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "server-prepare", "server-prepare", "server-prepare",
                                               "download", "cache"}));
}

// Trace: no body keeps the initial 5000; then 3000; a non-JSON body, an array and a string value
// each keep 3000; 2.5e12 ends at the 15000 ceiling, -1.5 at the 1000 floor, and 2500.7 as 2500.
// That is eight waits for eight 202s.
TEST_F(HandshakeTest, UnusableWaitHintsKeepThePreviousWait) {
  script({pending(std::nullopt), pending(json{{"retry_after_ms", 3000}}), {{"status", 202}, {"text", "oops"}},
          pending(json::array({1})), pending(json{{"retry_after_ms", "7"}}), pending(json{{"retry_after_ms", 2.5e12}}),
          pending(json{{"retry_after_ms", -1.5}}), pending(json{{"retry_after_ms", 2500.7}}), ready()});
  ASSERT_TRUE(handshake());
  EXPECT_EQ(waits_, (std::vector<std::uint32_t>{5000, 3000, 3000, 3000, 3000, 15000, 1000, 2500}));
}

// Before any 202 a 503 ends the handshake and logs its body. After one, 503, 429 and 500 are
// tolerated: one wait after the 202 plus one after each failure makes 4.
TEST_F(HandshakeTest, BusyAnswersAreFinalBeforeTheFirst202AndToleratedAfter) {
  script({{{"status", 503}, {"text", "busy"}}});
  EXPECT_EQ(failing_handshake(), "[sentrel/err] handshake: /auth HTTP 503 body=busy\n");

  script({pending(std::nullopt), status(503), status(429), status(500), ready()});
  ASSERT_TRUE(handshake());
  EXPECT_EQ(waits_.size(), 4u);
}

// A 300-byte body is logged as its first 256 bytes only.
TEST_F(HandshakeTest, ErrorBodyIsCutTo256Bytes) {
  script({{{"status", 401}, {"text", std::string(300, 'e')}}});
  EXPECT_EQ(failing_handshake(), "[sentrel/err] handshake: /auth HTTP 401 body=" + std::string(256, 'e') + "\n");
}

// The second 202 resets the count. Six 503s, a 202, six more 503s, then the 429 is the seventh
// failure in a row. The waits come to 1 + 6 + 1 + 6 = 14, because the failing seventh returns
// before waiting.
TEST_F(HandshakeTest, SixFailuresInARowAreToleratedSevenAreNot) {
  json six = status(503);
  six["times"] = 6;
  script({pending(std::nullopt), six, pending(std::nullopt), six, status(429)});
  EXPECT_EQ(failing_handshake(), "[sentrel/err] handshake: el servidor dejo de responder mientras preparaba el "
                                 "bundle (7 fallos seguidos, ultimo: HTTP 429)\n");
  EXPECT_EQ(waits_.size(), 14u);

  // Seven dropped connections after a 202; only the last line is compared, since each drop also
  // logs a transport line.
  json drops = {{"drop", true}, {"times", 7}};
  script({pending(std::nullopt), drops});
  EXPECT_EQ(last_line(failing_handshake()), "[sentrel/err] handshake: el servidor dejo de responder mientras "
                                            "preparaba el bundle (7 fallos seguidos, ultimo: sin respuesta)\n");
}

// A dropped connection before any 202 is final: the transport's line, then the handshake's.
TEST_F(HandshakeTest, NoAnswerBeforeTheFirst202IsFinal) {
  script({{{"drop", true}}});
  EXPECT_EQ(failing_handshake(),
            "[sentrel/err] curl perform falló: Server returned nothing (no headers, no data)\n"
            "[sentrel/err] handshake: POST /auth network error\n");
}

// With a 1 ms deadline the elapsed-time check trips before the first wait, so nothing is waited,
// and 1 / 1000 prints as "0 s".
TEST_F(HandshakeTest, StopsWaitingAtTheDeadline) {
  script({pending(json{{"retry_after_ms", 1000}})});
  options_.pending_max_ms = 1;
  EXPECT_EQ(failing_handshake(), "[sentrel/err] handshake: el servidor no termino de preparar el bundle en 0 s\n");
  EXPECT_TRUE(waits_.empty());

  // Real but shortened waits: the deadline is measured on the clock.
  options_.pending_max_ms = 1000;
  // Each 1000 ms wait really sleeps 100 ms, so the steady clock passes the 1000 ms deadline after
  // about ten polls.
  options_.sleep = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10)); };
  EXPECT_EQ(failing_handshake(), "[sentrel/err] handshake: el servidor no termino de preparar el bundle en 1 s\n");
}

// Each case patches one field of an otherwise good 200 answer. A missing bundle_url fails even
// when a modpack offer is present, and session_key must be exactly 64 hex digits: 63, 65 and a
// non-hex 'g' are all refused.
TEST_F(HandshakeTest, RejectsUnusableSessionAnswers) {
  const std::pair<json, std::string> cases[] = {
      {{{"bundle_url", nullptr}, {"modpack", {{"mods", json::array()}}}},
       "handshake: parseando JSON /auth: [json.exception.out_of_range.403] key 'bundle_url' not found"},
      {{{"session_id", 5}}, "handshake: parseando JSON /auth: [json.exception.type_error.302] type must be string, "
                            "but is number"},
      {{{"bundle_size", "12"}}, "handshake: parseando JSON /auth: [json.exception.type_error.302] type must be "
                                "number, but is string"},
      {{{"session_key", SESSION_KEY_HEX.substr(1)}}, "handshake: session_key inválida (esperaba 64 hex chars)"},
      {{{"session_key", SESSION_KEY_HEX + "0"}}, "handshake: session_key inválida (esperaba 64 hex chars)"},
      {{{"session_key", "g" + SESSION_KEY_HEX.substr(1)}}, "handshake: session_key inválida (esperaba 64 hex chars)"},
  };
  for (const auto& [fields, line] : cases) {
    script({ready(fields)});
    EXPECT_EQ(failing_handshake(), "[sentrel/err] " + line + "\n") << fields.dump();
  }
  script({{{"status", 200}, {"text", "not json"}}});
  EXPECT_TRUE(failing_handshake().starts_with("[sentrel/err] handshake: parseando JSON /auth: "
                                              "[json.exception.parse_error.101]"));
}

// Each case changes one option from the good set. Invalid UTF-8 in instance_id fails while the
// body is serialised, so none of the cases reaches the backend.
TEST_F(HandshakeTest, ChecksInputsBeforeAnyRequest) {
  const std::pair<std::function<void(HandshakeOptions&)>, std::string> cases[] = {
      {[](HandshakeOptions& o) { o.api_base_url.clear(); }, "handshake: api_base_url vacío"},
      {[](HandshakeOptions& o) { o.mojang_bearer.clear(); }, "handshake: mojang_bearer vacío"},
      {[](HandshakeOptions& o) { o.instance_id.clear(); }, "handshake: instance_id vacío"},
      {[](HandshakeOptions& o) { o.api_base_url = "http://x"; },
       "handshake: HttpClient ctor falló: HttpClient: base_url debe ser https:// válido (recibido: http://x)"},
      {[](HandshakeOptions& o) { o.instance_id = "a\xff"; },
       "handshake: serializando JSON /auth: [json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF"},
  };
  const HandshakeOptions good = options_;
  for (const auto& [change, line] : cases) {
    options_ = good;
    change(options_);
    EXPECT_EQ(failing_handshake(), "[sentrel/err] " + line + "\n");
  }
  EXPECT_TRUE(backend_.requests().empty());
}

// The package URL must resolve on the base host. A relative path without a leading slash, and the
// bare base with no path, are both refused, while an absolute path "/bundle/r1" is accepted.
TEST_F(HandshakeTest, PackageUrlMustStayOnTheBase) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://elsewhere.invalid/bundle/r1", "handshake: bundle_url apunta a host distinto del base — rechazado"},
      {"bundle/r1", "handshake: bundle_url inválida tras normalizar: bundle/r1"},
      {backend_.base_url(), "handshake: bundle_url inválida tras normalizar: "},
  };
  for (const auto& [url, line] : cases) {
    script({ready({{"bundle_url", url}})});
    EXPECT_EQ(failing_handshake(), "[sentrel/err] " + line + "\n") << url;
  }
  script({ready({{"bundle_url", "/bundle/r1"}})});
  EXPECT_TRUE(handshake());
}

// bundle_size 0 or absent skips the size comparison, so the short and foreign files fail the magic
// check; an announced 70001 against 70000 held fails as incomplete. None of the cases leaves a
// committed package, and a good package with bundle_size 0 still succeeds.
TEST_F(HandshakeTest, ChecksTheDownloadedPackage) {
  const std::string short_package = package(8);
  backend_.put_file("short.pkg", short_package);
  backend_.put_file("foreign.pkg", "NOTAPKG-" + package_);
  const std::tuple<json, std::vector<json>, std::string> cases[] = {
      {ready({{"bundle_size", 0}}), {{{"file", "short.pkg"}}}, "handshake: bundle bajado NO tiene magic QORMODPKG (size=8)"},
      {ready({{"bundle_size", nullptr}}), {{{"file", "foreign.pkg"}}},
       "handshake: bundle bajado NO tiene magic QORMODPKG (size=" + std::to_string(package_.size() + 8) + ")"},
      {ready({{"bundle_size", package_.size() + 1}}), {{{"file", "r1.pkg"}}},
       "handshake: bundle incompleto: 70000 de 70001 bytes"},
      {ready(), {status(404)}, "handshake: bundle HTTP 404"},
  };
  for (const auto& [auth, bundle, line] : cases) {
    script({auth}, bundle);
    EXPECT_EQ(failing_handshake(), "[sentrel/err] " + line + "\n");
  }
  EXPECT_FALSE(fs::exists(bundle::vivivada_cache_root() / "inst-1" / "bundle-r1.qormodpkg"));

  script({ready({{"bundle_size", 0}})});
  EXPECT_TRUE(handshake());
  EXPECT_EQ(test::read_file(result_.cache_path), package_);
}

// The second run reads the committed copy: only "auth" and "cache-read", and the package route is
// hit once in total.
TEST_F(HandshakeTest, SecondRunIsServedFromTheCache) {
  script({ready()});
  ASSERT_TRUE(handshake());
  ASSERT_TRUE(handshake());
  EXPECT_TRUE(result_.from_cache);
  EXPECT_TRUE(result_.bundle.empty());
  EXPECT_EQ(test::read_file(result_.cache_path), package_);
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "cache-read"}));
  EXPECT_EQ(requests_for("/bundle/r1"), 1u);
}

// With use_cache false the altered cached copy is not read, so no "cache-read" is reported; it is
// downloaded again and overwritten with the right bytes.
TEST_F(HandshakeTest, CacheIsBypassedButRewrittenWithoutUseCache) {
  script({ready()});
  ASSERT_TRUE(handshake());
  std::string stale = package_;
  stale.back() = static_cast<char>(stale.back() ^ 0x55);
  test::write_file(result_.cache_path, stale);
  options_.use_cache = false;
  ASSERT_TRUE(handshake());
  EXPECT_FALSE(result_.from_cache);
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "download", "cache"}));
  EXPECT_EQ(test::read_file(result_.cache_path), package_);
  EXPECT_EQ(requests_for("/bundle/r1"), 2u);
}

// The cached file exists, so "cache-read" is reported, but at 100 bytes it does not match the
// announced size and the package is downloaded again.
TEST_F(HandshakeTest, CachedPackageOfAnotherSizeIsDownloadedAgain) {
  script({ready()});
  ASSERT_TRUE(handshake());
  test::write_file(result_.cache_path, package(100));
  ASSERT_TRUE(handshake());
  EXPECT_FALSE(result_.from_cache);
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "cache-read", "download", "cache"}));
  EXPECT_EQ(test::read_file(result_.cache_path), package_);
}

// Without a tag there is no cache path: the package is held in memory, downloaded on every run,
// and the cache root is never created.
TEST_F(HandshakeTest, PackageWithoutTagIsNeverCached) {
  script({ready({{"bundle_etag", nullptr}})});
  ASSERT_TRUE(handshake());
  EXPECT_EQ(result_.cache_path, fs::path());
  ASSERT_TRUE(handshake());
  EXPECT_FALSE(result_.from_cache);
  EXPECT_EQ(as_text(result_.bundle), package_) << "held in memory";
  EXPECT_EQ(requests_for("/bundle/r1"), 2u);
  EXPECT_FALSE(fs::exists(bundle::vivivada_cache_root()));
}

// When not accepted, the request says so and the offer in the answer is ignored. When accepted, an
// offer with no mods completes with only "auth" and no package request.
TEST_F(HandshakeTest, ModpackOfferIsIgnoredUnlessAccepted) {
  const json offer = {{"modpack", {{"modpack_id", "mp"}, {"mods", json::array()}}}};
  options_.accepts_modpack_v2 = false;
  script({ready(offer)});
  ASSERT_TRUE(handshake());
  EXPECT_FALSE(result_.is_modpack);
  EXPECT_TRUE(backend_.requests()[0].body.starts_with(R"({"accepts_modpack_v2":false,)"));

  options_.accepts_modpack_v2 = true;
  ASSERT_TRUE(handshake());
  EXPECT_TRUE(result_.is_modpack);
  EXPECT_TRUE(result_.bundle.empty());
  EXPECT_EQ(phases_, std::vector<std::string>{"auth"});
  EXPECT_EQ(requests_for("/bundle/r1"), 1u);  // only the first handshake's
}

// With no length in the response, the announced bundle_size supplies every report's total.
TEST_F(HandshakeTest, ProgressTotalFallsBackToTheAnnouncedSize) {
  script({ready()}, {json{{"file", "r1.pkg"}, {"no_length", true}}});
  ASSERT_TRUE(handshake());
  ASSERT_FALSE(progress_.empty());
  for (const auto& [done, total] : progress_) {
    EXPECT_LE(done, package_.size());
    EXPECT_EQ(total, package_.size());
  }
  EXPECT_EQ(progress_.back().first, package_.size());
}

// A part left by an earlier run goes on with a range request, whichever way
// the server answers it.
TEST_F(HandshakeTest, APartLeftByAnEarlierRunGoesOn) {
  // With ranges honoured, the 206 continues the part; with ranges ignored, the 200 sends the whole
  // package again and resumed is false. Either way exactly one "bytes=30000-" is sent and the part
  // is gone after the commit.
  struct Case {
    const char* name;
    std::vector<json> answers;
    bool resumed;  // the package goes on from the part rather than starting over
  };
  const Case cases[] = {
      {"ranges honoured", {json{{"file", "r1.pkg"}}}, true},
      {"ranges ignored", {json{{"file", "r1.pkg"}, {"ignore_range", true}}}, false},
  };
  for (const Case& c : cases) {
    leave_part(30000);
    script({ready()}, c.answers);
    const auto before = package_ranges().size();
    ASSERT_TRUE(handshake()) << c.name;
    EXPECT_EQ(result_.resumed, c.resumed) << c.name;
    EXPECT_EQ(test::read_file(result_.cache_path), package_) << c.name;
    EXPECT_FALSE(fs::exists(part_file())) << c.name;
    const std::vector<std::string> ranges = package_ranges();
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()),
              std::vector<std::string>{"bytes=30000-"})
        << c.name;
    EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "download", "cache"})) << c.name;
    EXPECT_EQ(progress_.back(), std::pair(std::uint64_t{package_.size()}, std::uint64_t{package_.size()}));
    // Otherwise the next case would be served from the cache and never request a range.
    fs::remove(result_.cache_path);
  }
}

// A cut transfer fails the handshake and leaves its bytes; the next one asks
// for the rest only.
TEST_F(HandshakeTest, ACutTransferIsContinuedByTheNextHandshake) {
  // The first transfer stops at 42000 bytes and fails; the part keeps them, and the second
  // handshake asks only for "bytes=42000-".
  script({ready()}, {json{{"file", "r1.pkg"}, {"cut_after", 42000}}, json{{"file", "r1.pkg"}}});
  EXPECT_EQ(last_line(failing_handshake()), "[sentrel/err] handshake: GET bundle network error\n");
  EXPECT_EQ(fs::file_size(part_file()), 42000u);
  ASSERT_TRUE(handshake());
  EXPECT_EQ(package_ranges(), (std::vector<std::string>{"", "bytes=42000-"}));
  EXPECT_EQ(test::read_file(result_.cache_path), package_);
}

// A part is taken only for the tag it belongs to, and not at all when the
// cache is not to be read.
TEST_F(HandshakeTest, APartOfAnotherTagOrWithoutTheCacheIsNotTaken) {
  // The part belongs to r1 but the offer is r2: it is removed and the download starts without a
  // Range.
  leave_part(30000);
  script({ready({{"bundle_etag", "r2"}})});
  ASSERT_TRUE(handshake());
  EXPECT_FALSE(result_.resumed);
  EXPECT_FALSE(fs::exists(part_file())) << "a part of an older offer goes";
  EXPECT_EQ(package_ranges(), std::vector<std::string>{""});

  leave_part(30000);
  script({ready()});
  // Without the cache the r1 part is not continued (no Range), yet the finished package is still
  // written to the cache.
  options_.use_cache = false;
  ASSERT_TRUE(handshake());
  EXPECT_FALSE(result_.resumed);
  EXPECT_EQ(package_ranges(), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(test::read_file(result_.cache_path), package_);
}

// What a hostile or confused server answers to a range request never mixes
// into the held bytes: the attempt fails and the part stays as it was, or,
// for a range past the end, goes.
TEST_F(HandshakeTest, RangeAnswersThatDoNotContinueThePartFail) {
  // Every case starts from a 30000-byte part. Only the unbounded body grows the part, up to the
  // 70000-byte size, before failing.
  const std::string size = std::to_string(package_.size());
  const std::string rest = std::to_string(package_.size() - 30000);
  struct Case {
    const char* name;
    json answer;
    std::string log;
    std::uintmax_t part_after;  // a body that runs on leaves what came up to the size
  };
  const Case cases[] = {
      {"starts elsewhere",
       {{"status", 206}, {"file", "r1.pkg"}, {"raw_headers", {"Content-Range: bytes 0-69999/" + size}}},
       "[sentrel/err] descarga: Content-Range \"bytes 0-69999/" + size +
           "\" no sigue a los 30000 bytes ya bajados de " + size + "\n",
       30000},
      {"another total",
       {{"status", 206}, {"text", "x"}, {"raw_headers", {"Content-Range: bytes 30000-30000/99999"}}},
       "[sentrel/err] descarga: Content-Range \"bytes 30000-30000/99999\" no sigue a los 30000 bytes ya bajados de " +
           size + "\n",
       30000},
      {"no range at all", {{"status", 206}, {"text", "x"}},
       "[sentrel/err] descarga: Content-Range \"\" no sigue a los 30000 bytes ya bajados de " + size + "\n", 30000},
      {"more than the rest",
       {{"status", 206}, {"text", std::string(50000, 'x')}, {"raw_headers", {"Content-Range: bytes 30000-69999/" + size}}},
       "[sentrel/err] respuesta demasiado grande: más de " + rest + " bytes\n", 30000},
      {"more than the rest, no length",
       {{"status", 206}, {"text", std::string(50000, 'x')}, {"no_length", true},
        {"raw_headers", {"Content-Range: bytes 30000-69999/" + size}}},
       "[sentrel/err] respuesta demasiado grande: más de " + rest + " bytes\n", 70000},
  };
  for (const Case& c : cases) {
    leave_part(30000);
    script({ready()}, {c.answer});
    EXPECT_EQ(failing_handshake(), c.log + "[sentrel/err] handshake: GET bundle network error\n") << c.name;
    EXPECT_EQ(fs::file_size(part_file()), c.part_after) << c.name;
  }
  // The part of a range the server does not have is of no use.
  leave_part(30000);
  // A 416 leaves the part truncated to zero bytes.
  script({ready()}, {json{{"status", 416}}});
  EXPECT_EQ(failing_handshake(), "[sentrel/err] handshake: bundle HTTP 416\n");
  EXPECT_EQ(fs::file_size(part_file()), 0u);
}

// A 206 to a request that asked for no range fails before any package is committed.
TEST_F(HandshakeTest, A206ToARequestWithoutRangeFails) {
  script({ready()}, {json{{"status", 206}, {"file", "r1.pkg"}, {"raw_headers", {"Content-Range: bytes 0-69999/70000"}}}});
  EXPECT_EQ(failing_handshake(),
            "[sentrel/err] descarga: respuesta 206 a una petición sin rango\n"
            "[sentrel/err] handshake: GET bundle network error\n");
  EXPECT_FALSE(fs::exists(bundle::vivivada_cache_root() / "inst-1" / "bundle-r1.qormodpkg"));
}

}  // namespace
}  // namespace qor::net
