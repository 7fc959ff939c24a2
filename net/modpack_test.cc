/*
 * Tests the modpack v2 path three ways: parse_modpack against good and malformed offers, the whole
 * sign-in through the fixture's handshake() (which runs fetch_modpack), and download_pack alone
 * against scripted answers for one pack. ModpackTest builds real one-mod packages under a session
 * key with add_pack and gives each its own GET route. script() then installs a copy of those
 * routes plus a sign-in answer whose offer lists every added pack, so packs must be added and
 * routes_ edited before script() is called. Archives, part files and finished pack files are
 * written into the instance's cache directory to check what fetch_modpack reuses, verifies and
 * removes.
 */
#include "net/modpack.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bundle/test_package.h"
#include "crypto/hash.h"
#include "net/handshake_fixture.h"
#include "tests/support/captured_stderr.h"

namespace qor::net {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A well-formed pack_sha256 that no served pack has, used in offers that are only parsed and as
// the identity of a stale part file.
const std::string SHA_A(64, 'a');

// Hex SHA-256 of the given bytes; a failed hash fails the calling test through EXPECT_TRUE, yet a
// string is still returned so the caller can go on.
std::string sha256_hex(std::string_view bytes) {
  crypto::Digest digest{};
  EXPECT_TRUE(crypto::sha256(as_bytes(bytes), digest));
  return crypto::to_hex(digest);
}

// One mod object of an offer; `fields` are merged into it (null removes a key).
json offered_mod(const json& fields = json::object()) {
  // Holds exactly the keys the parser requires, with values that pass its checks: a 64-hex digest,
  // a nonzero size and a url beginning with "/". merge_patch follows JSON Merge Patch, so a null
  // in `fields` deletes that key and any other value replaces or adds one.
  json mod = {{"id", "m1"}, {"pack_sha256", SHA_A}, {"pack_size", 10}, {"url", "/p/m1"}};
  mod.merge_patch(fields);
  return mod;
}

// The first mod fills every optional field and uses an upper-case digest and an absolute url on
// the base; the second carries only the required keys.
TEST(ParseModpack, ReadsEveryOfferedPack) {
  HandshakeOptions options;
  options.api_base_url = "https://backend.example";
  const json offer = {
      {"modpack_id", "mp-7"},
      {"mods",
       {{{"id", "m1"},
         {"name", "Mod One"},
         {"version", "1.2"},
         {"file", "m1.jar"},
         {"sha256", "abc"},
         {"pack_sha256", std::string(64, 'F')},
         {"size", 1234},
         {"pack_size", 99},
         {"url", "https://backend.example/p/x.pack"}},
        offered_mod({{"id", "m2"}, {"url", "/p/m2?v=1"}})}}};
  HandshakeResult result;
  ASSERT_TRUE(parse_modpack(offer.dump(), options, result));
  EXPECT_EQ(result.modpack_id, "mp-7");
  ASSERT_EQ(result.packs.size(), 2u);
  const ModpackPack& first = result.packs[0];
  EXPECT_EQ(first.id, "m1");
  EXPECT_EQ(first.name, "Mod One");
  EXPECT_EQ(first.version, "1.2");
  EXPECT_EQ(first.file, "m1.jar");
  EXPECT_EQ(first.sha256, "abc");
  // The 64 upper-case 'F's come back lower-cased, which is the form used to name the pack's files
  // in the cache.
  EXPECT_EQ(first.pack_sha256, std::string(64, 'f'));
  EXPECT_EQ(first.size, 1234u);
  EXPECT_EQ(first.pack_size, 99u);
  // An absolute url on api_base_url is reduced to its request path.
  EXPECT_EQ(first.url, "/p/x.pack");
  EXPECT_FALSE(first.in_archive);
  EXPECT_TRUE(first.data.empty());
  const ModpackPack& second = result.packs[1];
  // Optional fields that are absent keep the struct's defaults: an empty string and zero.
  EXPECT_EQ(second.name, "");
  EXPECT_EQ(second.size, 0u);
  // A query string stays part of the request path.
  EXPECT_EQ(second.url, "/p/m2?v=1");

  // "mods" is taken as a container: an object gives its values in key
  // order, null gives nothing.
  const std::pair<json, std::vector<std::string>> containers[] = {
      {json::array(), {}},
      {nullptr, {}},
      {{{"z", offered_mod({{"id", "last"}})}, {"a", offered_mod({{"id", "first"}})}}, {"first", "last"}},
  };
  for (const auto& [mods, ids] : containers) {
    HandshakeResult taken;
    // Each container is parsed into a fresh result, so packs from one case never leak into the
    // next.
    ASSERT_TRUE(parse_modpack(json{{"mods", mods}}.dump(), options, taken)) << mods.dump();
    std::vector<std::string> got;
    for (const ModpackPack& pack : taken.packs) got.push_back(pack.id);
    EXPECT_EQ(got, ids) << mods.dump();
    // With no "modpack_id" key the id stays empty and the parse still succeeds.
    EXPECT_EQ(taken.modpack_id, "");
  }
}

// Every case puts one bad mod after a good one, and expects exactly one log line and a failed
// parse that keeps the good pack.
TEST(ParseModpack, RejectsMalformedOffers) {
  HandshakeOptions options;
  options.api_base_url = "https://backend.example";
  // Prefix shared by failures that surface as nlohmann::json exceptions; the rest of each expected
  // line is the library's exception id and message.
  const std::string json_error = "handshake: parseando modpack: [json.exception.";
  // Digests of 63 and 65 characters and one holding a non-hex character, a zero size, missing
  // required keys, wrongly typed fields, a url on another host, a relative url, and a url that is
  // the bare base with no path.
  const std::pair<json, std::string> cases[] = {
      {offered_mod({{"pack_sha256", std::string(63, 'a')}}), "handshake: modpack: pack_sha256 invalido para m1"},
      {offered_mod({{"pack_sha256", std::string(63, 'a') + "g"}}), "handshake: modpack: pack_sha256 invalido para m1"},
      {offered_mod({{"pack_sha256", std::string(65, 'a')}}), "handshake: modpack: pack_sha256 invalido para m1"},
      {offered_mod({{"pack_size", 0}}), "handshake: modpack: pack_size 0 para m1"},
      {offered_mod({{"pack_size", nullptr}}), json_error + "out_of_range.403] key 'pack_size' not found"},
      {offered_mod({{"pack_size", "10"}}), json_error + "type_error.302] type must be number, but is string"},
      {offered_mod({{"pack_sha256", nullptr}}), json_error + "out_of_range.403] key 'pack_sha256' not found"},
      {offered_mod({{"id", nullptr}}), json_error + "out_of_range.403] key 'id' not found"},
      {offered_mod({{"url", nullptr}}), json_error + "out_of_range.403] key 'url' not found"},
      {offered_mod({{"name", 5}}), json_error + "type_error.302] type must be string, but is number"},
      {offered_mod({{"url", "https://elsewhere.example/p/x.pack"}}),
       "handshake: modpack: url apunta a host distinto del base — rechazada (m1)"},
      {offered_mod({{"url", "p/x"}}), "handshake: modpack: url invalida para m1"},
      {offered_mod({{"url", "https://backend.example"}}), "handshake: modpack: url invalida para m1"},
      {json(5), json_error + "type_error.304] cannot use at() with number"},
  };
  for (const auto& [bad, line] : cases) {
    HandshakeResult result;
    qor::test::CapturedStderr captured_stderr;
    // A good pack first: it stays in the result after the failure.
    const bool ok = parse_modpack(json{{"mods", {offered_mod({{"id", "good"}}), bad}}}.dump(), options, result);
    // Exactly one line, with the "[sentrel/err] " prefix and a trailing newline, whichever check
    // failed.
    EXPECT_EQ(captured_stderr.take(), "[sentrel/err] " + line + "\n") << bad.dump();
    EXPECT_FALSE(ok) << bad.dump();
    // The parser appends as it goes and does not roll back, so the good pack ahead of the bad one
    // is still there.
    ASSERT_EQ(result.packs.size(), 1u) << bad.dump();
    EXPECT_EQ(result.packs[0].id, "good");
  }
  HandshakeResult result;
  qor::test::CapturedStderr captured_stderr;
  // A missing "mods" key fails, unlike a null "mods" above, which yields no packs.
  EXPECT_FALSE(parse_modpack(json{{"modpack_id", "x"}}.dump(), options, result));
  EXPECT_EQ(captured_stderr.take(), "[sentrel/err] " + json_error + "out_of_range.403] key 'mods' not found\n");
}

// A pack built for the stand-in backend: its bytes and where it is served.
struct ServedPack {
  std::string id;
  std::string bytes;
  // Hex digest of `bytes`, announced as the pack's pack_sha256 and used to name its file in the
  // cache.
  std::string sha256;
};

// Handshakes that offer a modpack, and its pack downloads.
class ModpackTest : public HandshakeFixture {
 protected:
  // Sign-ins here run with a bearer token in the options; pack requests are later checked to go
  // without an Authorization header.
  ModpackTest() { options_.mojang_bearer = "tok"; }

  // A one-mod package under the session key, served at /packs/<id>.
  ServedPack add_pack(const std::string& id, const std::string& content = "content") {
    // The file's content includes the id, so packs added with the same `content` still differ in
    // bytes and digest, and thus in their cache file names.
    const Bytes bytes = bundle::test::write_package(key_, {{id, {{"f/" + id + ".txt", content + " of " + id}}}});
    // The digest is taken from the exact bytes that will be served, so the announced pack_sha256
    // matches what arrives.
    ServedPack pack{id, std::string(as_text(bytes)), ""};
    pack.sha256 = sha256_hex(pack.bytes);
    backend_.put_file(id + ".pack", pack.bytes);
    packs_.push_back(pack);
    // One answer serving the stored file; tests change these answer lists, or whole routes, before
    // calling script().
    routes_["GET /packs/" + id] = {json{{"file", id + ".pack"}}};
    return pack;
  }

  // Lists the packs in the order they were added, each with its exact size and digest, so an
  // untouched download passes every check.
  json offer() const {
    json mods = json::array();
    for (const ServedPack& pack : packs_) {
      mods.push_back({{"id", pack.id},
                      {"pack_sha256", pack.sha256},
                      {"pack_size", pack.bytes.size()},
                      {"url", "/packs/" + pack.id}});
    }
    return {{"modpack_id", "mp"}, {"mods", mods}};
  }

  // A 200 sign-in answer carrying key_ as the session key, so packages written under key_ verify.
  // With nullopt the "modpack" key is left out, which makes the retried sign-in stop offering a
  // modpack.
  json ready(const std::optional<json>& modpack) const {
    json body = {{"session_id", "s-1"}, {"session_key", crypto::to_hex(key_.bytes)}, {"bundle_url", "/unused"}};
    if (modpack) body["modpack"] = *modpack;
    return {{"status", 200}, {"json", body}};
  }

  // Signs in with the offer of every added pack (or `auth` when given).
  void script(std::vector<json> auth = {}) {
    // Copied so that adding the sign-in route leaves routes_ untouched for later script() calls.
    json routes = routes_;
    // The answers go to successive sign-ins in order, so a test that expects the full retry passes
    // two.
    routes[AUTH_ROUTE] = auth.empty() ? std::vector<json>{ready(offer())} : auth;
    backend_.set_script({{"routes", routes}});
  }

  // The downloaded pack as a run would merge it.
  static std::string pack_bytes(const ModpackPack& pack) {
    // A pack kept in the cache is read from its file; otherwise its bytes in memory are used.
    return pack.path.empty() ? std::string(as_text(pack.data)) : test::read_file(pack.path);
  }

  fs::path pack_file(const ServedPack& pack) const {
    // Where a finished pack lives, named by its digest; its part file is this path with ".part"
    // appended.
    return bundle::vivivada_cache_root() / "inst-1" / ("pack-" + pack.sha256 + ".qormodpkg");
  }

  // The local merged archive holding the given packs' mods under their
  // pack_sha256, written under `key`.
  void write_local_archive(const std::vector<ServedPack>& held, const bundle::test::SessionKey& key) {
    std::vector<bundle::test::TestMod> mods;
    for (const ServedPack& pack : held) {
      mods.push_back({pack.id, {{"f/" + pack.id + ".txt", "resident"}}, "1.0", pack.sha256});
    }
    const Bytes archive = bundle::test::write_package(key, mods);
    fs::create_directories(archive_path().parent_path());
    test::write_file(archive_path(), as_text(archive));
  }

  // Sits in the same instance directory as the pack files and their parts.
  fs::path archive_path() const { return bundle::vivivada_cache_root() / "inst-1" / "modpack.qormodpkg"; }

  // Every recorded pack request so far, in order; the log spans several handshakes, so tests take
  // a count before acting and compare the difference.
  std::vector<test::RecordedRequest> pack_requests() const {
    std::vector<test::RecordedRequest> requests;
    for (auto& request : backend_.requests()) {
      if (request.path.starts_with("/packs/")) requests.push_back(request);
    }
    return requests;
  }

  std::size_t requests_for_pack(std::string_view id) const { return requests_for("/packs/" + std::string(id)); }

  // Used both to write the packages and as the session key in ready(); these must match for the
  // packs to verify.
  const bundle::test::SessionKey key_ = bundle::test::session_key(3);
  std::vector<ServedPack> packs_;
  // Maps "METHOD path" to the list of answers for that route.
  json routes_ = json::object();
};

TEST_F(ModpackTest, DownloadsEveryPackWithoutALocalArchive) {
  for (const char* id : {"m1", "m2", "m3"}) add_pack(id);
  script();
  ASSERT_TRUE(handshake());
  EXPECT_TRUE(result_.is_modpack);
  EXPECT_EQ(result_.modpack_id, "mp");
  // No archive exists on disk, so the cache loads none.
  EXPECT_EQ(cache_->archive(), nullptr);
  // The modpack path fills packs rather than the single bundle.
  EXPECT_TRUE(result_.bundle.empty());
  ASSERT_EQ(result_.packs.size(), 3u);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(result_.packs[i].in_archive);
    // With a cache available the checked pack stays on disk and data stays empty.
    EXPECT_EQ(result_.packs[i].path, pack_file(packs_[i])) << "kept in the cache, not in memory";
    EXPECT_TRUE(result_.packs[i].data.empty());
    EXPECT_EQ(pack_bytes(result_.packs[i]), packs_[i].bytes);
    total += packs_[i].bytes.size();
  }
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "download"}));
  ASSERT_GE(progress_.size(), 2u);
  // The total is the sum of the three pack sizes: progress starts at zero of that total and ends
  // with all of it.
  EXPECT_EQ(progress_.front(), std::pair(std::uint64_t{0}, total));
  EXPECT_EQ(progress_.back(), std::pair(total, total));
  // Progress never exceeds the total, and the total never changes during the download.
  for (const auto& [done, reported_total] : progress_) {
    EXPECT_LE(done, total);
    EXPECT_EQ(reported_total, total);
  }
  const auto requests = pack_requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Accept"), "application/octet-stream");
    // Pack requests carry no Authorization header, even with a bearer token set.
    EXPECT_EQ(request.header("Authorization"), "");
    EXPECT_EQ(request.header("User-Agent"), "RozididiRiverazuz/0.1.0");
  }
  // Nothing failed, so no retry waits were recorded.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(ModpackTest, PacksInTheLocalArchiveAreNotDownloaded) {
  for (const char* id : {"m1", "m2", "m3"}) add_pack(id);
  script();
  // Written after script() and before the handshake, so the cache finds m1 and m3 under their
  // digests.
  write_local_archive({packs_[0], packs_[2]}, key_);
  ASSERT_TRUE(handshake());
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "cache-read", "download"}));
  ASSERT_NE(cache_->archive(), nullptr);
  // The loaded archive is the local one with its two mods, m1 and m3.
  EXPECT_EQ(cache_->archive()->manifest().mods.size(), 2u);
  EXPECT_TRUE(result_.packs[0].in_archive);
  EXPECT_FALSE(result_.packs[1].in_archive);
  EXPECT_TRUE(result_.packs[2].in_archive);
  // A pack the archive already holds gets no path and no data.
  EXPECT_TRUE(result_.packs[0].path.empty());
  EXPECT_EQ(pack_bytes(result_.packs[1]), packs_[1].bytes);
  EXPECT_EQ(pack_requests().size(), 1u);
  // Progress counts only what must be downloaded: here m2's size alone, not the size of all three
  // packs.
  EXPECT_EQ(progress_.back(), std::pair(std::uint64_t{packs_[1].bytes.size()}, std::uint64_t{packs_[1].bytes.size()}));

  // With every pack in the archive there is no download phase, no progress call, and no request
  // beyond the sign-in.
  write_local_archive(packs_, key_);
  const std::size_t requests_before = backend_.requests().size();
  ASSERT_TRUE(handshake());
  EXPECT_TRUE(result_.is_modpack);
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "cache-read"}));
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(backend_.requests().size(), requests_before + 1);  // the sign-in only

  // Without the cache the archive is neither read nor used.
  options_.use_cache = false;
  ASSERT_TRUE(handshake());
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "download"}));
  EXPECT_EQ(cache_->archive(), nullptr);
  EXPECT_TRUE(fs::exists(archive_path()));
}

TEST_F(ModpackTest, LocalArchiveUnderAnotherKeyIsDiscarded) {
  for (const char* id : {"m1", "m2"}) add_pack(id);
  script();
  // Key 4 differs from the session key the sign-in sends, so the archive fails verification.
  write_local_archive(packs_, bundle::test::session_key(4));
  qor::test::CapturedStderr captured_stderr;
  ASSERT_TRUE(handshake());
  const std::string log = captured_stderr.take();
  EXPECT_NE(log.find("[sentrel/err] handshake: el .qormodpkg local no verifica con la key actual — se descarta y se "
                     "baja de nuevo\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "cache-read", "cache-invalid", "download"}));
  EXPECT_EQ(cache_->archive(), nullptr);
  // The archive that failed verification is deleted as well as ignored.
  EXPECT_FALSE(fs::exists(archive_path()));
  // Both packs come from the server because nothing from the discarded archive is used.
  EXPECT_EQ(pack_requests().size(), 2u);
}

TEST_F(ModpackTest, TidiesTheInstanceDirectory) {
  add_pack("m1");
  script();
  write_local_archive(packs_, key_);
  const fs::path dir = archive_path().parent_path();
  // Leftovers of several shapes, including a nested directory; only the bare ".tmp" and the
  // archive survive. m1 is in the archive, so no pack file is added.
  for (const char* name : {"bundle-old.qormodpkg", "x.tmp", ".tmp", "bundle-", "packs/m1.pack"}) {
    // Creates "packs/" for the nested entry; the other names need only the instance directory.
    fs::create_directories((dir / name).parent_path());
    test::write_file(dir / name, "old");
  }
  ASSERT_TRUE(handshake());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tmp", "modpack.qormodpkg"}));
}

TEST_F(ModpackTest, FourWorkersAtMostAndEachPackOnce) {
  for (int i = 0; i < 10; ++i) add_pack("m" + std::to_string(i));
  // Each answer waits, so that every worker's request is under way at once.
  for (auto& [route, answers] : routes_.items()) answers[0]["delay_ms"] = 700;
  script();
  ASSERT_TRUE(handshake());
  int most = 0;
  for (const auto& request : pack_requests()) most = std::max(most, request.in_flight);
  // With the options as the fixture sets them, at most four pack requests are ever in flight at
  // once.
  EXPECT_EQ(most, 4);
  for (const ServedPack& pack : packs_) EXPECT_EQ(requests_for_pack(pack.id), 1u) << pack.id;

  // The packs are kept until merged: without them, all ten come again.
  fs::remove_all(bundle::vivivada_cache_root());
  // Zero parallel downloads still fetches every pack, one request at a time.
  options_.max_parallel_downloads = 0;
  for (auto& [route, answers] : routes_.items()) answers[0]["delay_ms"] = 100;
  // The new delays are in routes_ only until script() installs a fresh copy.
  script();
  const std::size_t before = pack_requests().size();
  ASSERT_TRUE(handshake());
  const auto requests = pack_requests();
  ASSERT_EQ(requests.size(), before + 10);
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].in_flight, 1);
}

TEST_F(ModpackTest, FailedDownloadRetriesTheHandshakeOnceKeepingFetchedPacks) {
  add_pack("m1");
  add_pack("m2");
  // The 503 answer is used three times, one for each of download_pack's attempts in the first
  // pass, before the file is served.
  routes_["GET /packs/m2"] = {json{{"status", 503}, {"times", 3}}, json{{"file", "m2.pack"}}};
  script({ready(offer()), ready(offer())});
  qor::test::CapturedStderr captured_stderr;
  ASSERT_TRUE(handshake());
  const std::string log = captured_stderr.take();
  EXPECT_EQ(log,
            "[sentrel/err] handshake: modpack: m2 HTTP 503 (intento 1)\n"
            "[sentrel/err] handshake: modpack: m2 HTTP 503 (intento 2)\n"
            "[sentrel/err] handshake: modpack: m2 HTTP 503 (intento 3)\n"
            "[sentrel/err] handshake: no se pudieron bajar todos los paquetes del modpack\n"
            "[sentrel/err] handshake: modpack: fallo bajando paquetes — reintentando el handshake completo UNA vez "
            "(posible session perdida)\n");
  // Only the waits between m2's attempts appear: 1, 2 and 3 s. The full retry of the handshake
  // adds none.
  EXPECT_EQ(waits_, (std::vector<std::uint32_t>{1000, 2000, 3000}));
  EXPECT_EQ(phases_, (std::vector<std::string>{"auth", "download", "auth", "download"}));
  // m1 is not requested again on the second pass; its checked file from the first pass is used.
  EXPECT_EQ(requests_for_pack("m1"), 1u);
  // Four requests for m2: three failed ones, then a success in the second pass.
  EXPECT_EQ(requests_for_pack("m2"), 4u);
  EXPECT_EQ(pack_bytes(result_.packs[0]), packs_[0].bytes);
  EXPECT_EQ(pack_bytes(result_.packs[1]), packs_[1].bytes);
}

TEST_F(ModpackTest, TheFullRetryHappensOnceAndNeedsTheOffer) {
  add_pack("m1");
  // The single answer serves every request for m1, so every attempt in both passes fails.
  routes_["GET /packs/m1"] = {json{{"status", 404}}};
  script({ready(offer())});
  qor::test::CapturedStderr captured_stderr;
  EXPECT_FALSE(handshake());
  std::string log = captured_stderr.take();
  EXPECT_TRUE(log.ends_with("[sentrel/err] handshake: modpack: m1 HTTP 404 (intento 3)\n"
                            "[sentrel/err] handshake: no se pudieron bajar todos los paquetes del modpack\n"))
      << log;
  // Three attempts in each of the two passes.
  EXPECT_EQ(requests_for_pack("m1"), 6u);
  EXPECT_EQ(waits_, (std::vector<std::uint32_t>{1000, 2000, 3000, 1000, 2000, 3000}));

  // The retried sign-in answers without a modpack, so the retry fails without downloading.
  script({ready(offer()), ready(std::nullopt)});
  // Drops the lines the previous handshake logged, so the check below sees only this run.
  captured_stderr.take();
  EXPECT_FALSE(handshake());
  log = captured_stderr.take();
  EXPECT_TRUE(log.ends_with("[sentrel/err] handshake: modpack: el servidor ya no ofrece modpack v2 en el reintento\n"))
      << log;

  // The new sign-in is tried three times, 3 s apart.
  script({ready(offer()), json{{"status", 500}, {"text", "down"}}});
  captured_stderr.take();
  EXPECT_FALSE(handshake());
  log = captured_stderr.take();
  EXPECT_TRUE(log.ends_with("[sentrel/err] handshake: /auth HTTP 500 body=down\n"
                            "[sentrel/err] handshake: /auth HTTP 500 body=down\n"
                            "[sentrel/err] handshake: /auth HTTP 500 body=down\n"))
      << log;
  EXPECT_EQ(waits_, (std::vector<std::uint32_t>{1000, 2000, 3000, 3000, 3000}));
}

// download_pack alone, against scripted answers for one pack.
TEST_F(ModpackTest, EveryAttemptChecksStatusLengthMagicAndDigest) {
  const ServedPack good = add_pack("m1");
  // A changed first byte breaks the magic. Its case announces this file's own digest, so only the
  // magic check can fail.
  std::string foreign = good.bytes;
  foreign[0] = 'X';
  // One byte too many, served with its length known up front.
  backend_.put_file("longer.pack", good.bytes + "!");
  backend_.put_file("foreign.pack", foreign);
  const std::string size = std::to_string(good.bytes.size());
  struct Case {
    std::string name;
    std::vector<json> answers;
    std::string sha256;  // announced
    std::string line;    // logged by every attempt; "" when the first succeeds
  };
  const Case cases[] = {
      {"good", {json{{"file", "m1.pack"}}}, good.sha256, ""},
      {"status", {json{{"status", 404}}}, good.sha256, "handshake: modpack: m1 HTTP 404 (intento N)"},
      // Cut at the announced size, before any byte past it is held.
      {"longer", {json{{"file", "longer.pack"}}}, good.sha256,
       "respuesta demasiado grande: más de " + size +
           " bytes\n[sentrel/err] handshake: modpack: error de red bajando m1 (intento N)"},
      {"no magic", {json{{"file", "foreign.pack"}}}, sha256_hex(foreign), "handshake: modpack: m1 no tiene magic QORMODPKG"},
      {"digest", {json{{"file", "m1.pack"}}}, std::string(64, '0'),
       "handshake: modpack: m1 no coincide con el SHA-256 anunciado — descartado"},
      {"no answer", {json{{"drop", true}}}, good.sha256,
       "curl perform falló: Server returned nothing (no headers, no data)\n[sentrel/err] handshake: modpack: error de red "
       "bajando m1 (intento N)"},
  };
  for (const Case& c : cases) {
    backend_.set_script({{"routes", {{"GET /packs/m1", c.answers}}}});
    // Only the fields download_pack needs are set; in these cases the checked bytes are expected
    // in pack.data.
    ModpackPack pack{.id = "m1", .pack_sha256 = c.sha256, .pack_size = good.bytes.size(), .url = "/packs/m1"};
    std::atomic<std::uint64_t> done{0};
    int reports = 0;
    waits_.clear();
    qor::test::CapturedStderr captured_stderr;
    const bool ok = download_pack(options_, pack, done, [&reports] { ++reports; });
    const std::string log = captured_stderr.take();
    if (c.line.empty()) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(log, "");
      EXPECT_EQ(as_text(pack.data), good.bytes);
      EXPECT_EQ(done.load(), good.bytes.size());
      EXPECT_GT(reports, 0);
      EXPECT_TRUE(waits_.empty());
      continue;
    }
    std::string expected;
    for (const char* n : {"1", "2", "3"}) {
      std::string line = c.line;
      // "(intento " is 9 characters, so at + 9 is the position of the "N", which becomes the
      // attempt number. Lines without the marker repeat unchanged.
      if (const auto at = line.find("(intento N)"); at != std::string::npos) line.replace(at + 9, 1, n);
      expected += "[sentrel/err] " + line + "\n";
    }
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(log, expected) << c.name;
    EXPECT_TRUE(pack.data.empty()) << c.name;
    // Bytes counted during failed attempts are subtracted again, so `done` ends where it began.
    EXPECT_EQ(done.load(), 0u) << c.name << ": failed attempts take their bytes back";
    // A wait follows every failed attempt, the third included: 1, 2 and 3 s.
    EXPECT_EQ(waits_, (std::vector<std::uint32_t>{1000, 2000, 3000})) << c.name;
  }
}

// A body that grows past the pack's size is cut there; the bytes held up to
// the size are then only a whole part, which the next attempt checks
// without a request.
TEST_F(ModpackTest, BodyLongerThanThePackIsCutAndWhatCameIsChecked) {
  const ServedPack good = add_pack("m1");
  const std::string size = std::to_string(good.bytes.size());
  // No Content-Length, so the cut happens mid-transfer after pack_size bytes, leaving exactly a
  // pack-sized part.
  backend_.put_file("longer.pack", good.bytes + std::string(100000, '!'));
  // A pack-sized run of 'Q' bytes that can never pass the checks, plus one extra byte to trigger
  // the cut.
  backend_.put_file("wrong-longer.pack", std::string(good.bytes.size(), 'Q') + "!");
  struct Case {
    const char* file;
    bool ok;
    std::size_t requests;
  };
  // The wrong bytes fail their check on the second attempt, without a
  // request, and are dropped: the third asks again.
  for (const Case& c : {Case{"longer.pack", true, 1}, Case{"wrong-longer.pack", false, 2}}) {
    // The one answer serves every request, each without a length.
    backend_.set_script({{"routes", {{"GET /packs/m1", {json{{"file", c.file}, {"no_length", true}}}}}}});
    const std::size_t before = pack_requests().size();
    ModpackPack pack{.id = "m1", .pack_sha256 = good.sha256, .pack_size = good.bytes.size(), .url = "/packs/m1"};
    std::atomic<std::uint64_t> done{0};
    waits_.clear();
    qor::test::CapturedStderr captured_stderr;
    EXPECT_EQ(download_pack(options_, pack, done, [] {}), c.ok) << c.file;
    const std::string log = captured_stderr.take();
    EXPECT_TRUE(log.starts_with("[sentrel/err] respuesta demasiado grande: más de " + size +
                                " bytes\n[sentrel/err] handshake: modpack: error de red bajando m1 (intento 1)\n"))
        << log;
    // The good part passes on attempt 2 without a request, so there is one request. The wrong one
    // fails on attempt 2 without a request, and attempt 3 asks again, so there are two.
    EXPECT_EQ(pack_requests().size() - before, c.requests) << c.file;
    if (c.ok) {
      EXPECT_EQ(as_text(pack.data), good.bytes);
      EXPECT_EQ(done.load(), good.bytes.size());
    }
  }
}

TEST_F(ModpackTest, BusyPackIsFetchedOnTheThirdAttempt) {
  const ServedPack good = add_pack("m1");
  backend_.set_script(
      {{"routes", {{"GET /packs/m1", {json{{"status", 503}, {"times", 2}}, json{{"file", "m1.pack"}}}}}}});
  ModpackPack pack{.id = "m1", .pack_sha256 = good.sha256, .pack_size = good.bytes.size(), .url = "/packs/m1"};
  std::atomic<std::uint64_t> done{0};
  qor::test::CapturedStderr captured_stderr;
  ASSERT_TRUE(download_pack(options_, pack, done, [] {}));
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] handshake: modpack: m1 HTTP 503 (intento 1)\n"
            "[sentrel/err] handshake: modpack: m1 HTTP 503 (intento 2)\n");
  // Waits follow only the two failed attempts.
  EXPECT_EQ(waits_, (std::vector<std::uint32_t>{1000, 2000}));
  EXPECT_EQ(as_text(pack.data), good.bytes);

  // A client that cannot be made ends each attempt with its reason.
  options_.api_base_url = "http://x";
  pack.data.clear();
  waits_.clear();
  captured_stderr.take();
  EXPECT_FALSE(download_pack(options_, pack, done, [] {}));
  const std::string line = "[sentrel/err] handshake: modpack: excepcion bajando m1: HttpClient: base_url debe ser "
                           "https:// válido (recibido: http://x)\n";
  EXPECT_EQ(captured_stderr.take(), line + line + line);
}

// The Range header of every request for a pack, in order ("" for none).
std::vector<std::string> ranges_of(const std::vector<test::RecordedRequest>& requests, const std::string& id) {
  std::vector<std::string> ranges;
  for (const auto& request : requests) {
    if (request.path == "/packs/" + id) ranges.push_back(request.header("Range"));
  }
  return ranges;
}

// A transfer cut at 60% goes on from there in the same run, however the
// server answers the range.
TEST_F(ModpackTest, APackCutMidwayGoesOnInTheSameRun) {
  const ServedPack big = add_pack("m1", std::string(200000, 'z'));
  // The first answer stops after 60% of the pack. For a 1000-byte pack it would stop at 600, and
  // the next request would ask for "bytes=600-".
  const std::size_t cut = big.bytes.size() * 6 / 10;
  struct Case {
    const char* name;
    json second;  // the answer to the second request
  };
  const Case cases[] = {
      {"ranges honoured", json{{"file", "m1.pack"}}},
      {"ranges ignored", json{{"file", "m1.pack"}, {"ignore_range", true}}},
  };
  for (const Case& c : cases) {
    fs::remove_all(bundle::vivivada_cache_root());
    // The first answer cuts the transfer; the second serves the whole file and either honours or
    // ignores the Range.
    routes_["GET /packs/m1"] = {json{{"file", "m1.pack"}, {"cut_after", cut}}, c.second};
    script();
    const std::size_t before = pack_requests().size();
    qor::test::CapturedStderr captured_stderr;
    ASSERT_TRUE(handshake()) << c.name;
    const std::string log = captured_stderr.take();
    EXPECT_TRUE(log.ends_with("[sentrel/err] handshake: modpack: error de red bajando m1 (intento 1)\n")) << log;
    const auto requests = pack_requests();
    // The first request has no Range; the second continues from the cut.
    EXPECT_EQ(ranges_of({requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end()}, "m1"),
              (std::vector<std::string>{"", "bytes=" + std::to_string(cut) + "-"}))
        << c.name;
    EXPECT_EQ(pack_bytes(result_.packs[0]), big.bytes) << c.name;
    // One failed attempt means one wait of 1 s.
    EXPECT_EQ(waits_, std::vector<std::uint32_t>{1000}) << c.name;
    // Progress never passes the total, even when the server resends bytes that are already held.
    for (const auto& [done, total] : progress_) EXPECT_LE(done, total) << c.name;
    EXPECT_EQ(progress_.back(), std::pair(std::uint64_t{big.bytes.size()}, std::uint64_t{big.bytes.size()}));
  }
}

// Parts and checked packs that an earlier run left: a right part goes on, a
// wrong one fails its digest and the pack comes whole on the next attempt,
// and a checked pack is checked again and used without a request.
TEST_F(ModpackTest, WhatAnEarlierRunLeftIsCheckedBeforeUse) {
  const ServedPack right = add_pack("m1", std::string(90000, 'r'));
  const ServedPack wrong = add_pack("m2", std::string(90000, 'w'));
  const ServedPack finished = add_pack("m3", std::string(90000, 'f'));
  script();
  fs::create_directories(archive_path().parent_path());
  // A correct 40000-byte prefix of m1, left as if by an earlier run.
  const fs::path part1 = pack_file(right).string() + ".part";
  test::write_file(part1, right.bytes.substr(0, 40000));
  std::string bad = wrong.bytes.substr(0, 40000);
  // One flipped bit in the middle: the resumed transfer completes, and only the digest check
  // catches it.
  bad[20000] = static_cast<char>(bad[20000] ^ 1);
  test::write_file(pack_file(wrong).string() + ".part", bad);
  // m3's finished file is already in place, so it must be checked and used with no request.
  test::write_file(pack_file(finished), finished.bytes);

  qor::test::CapturedStderr captured_stderr;
  ASSERT_TRUE(handshake());
  // The only line logged is m2's digest failure; m1 resumes and m3 is reused without error.
  EXPECT_EQ(captured_stderr.take(),
            "[sentrel/err] handshake: modpack: m2 no coincide con el SHA-256 anunciado — descartado\n");
  const auto requests = pack_requests();
  EXPECT_EQ(ranges_of(requests, "m1"), std::vector<std::string>{"bytes=40000-"});
  // m2 first resumes from its bad part; after the digest fails, the part is dropped and the next
  // request asks for the whole pack.
  EXPECT_EQ(ranges_of(requests, "m2"), (std::vector<std::string>{"bytes=40000-", ""}));
  EXPECT_EQ(ranges_of(requests, "m3"), std::vector<std::string>{});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(pack_bytes(result_.packs[i]), packs_[i].bytes) << i;
  // The single wait is the one after m2's failed attempt.
  EXPECT_EQ(waits_, std::vector<std::uint32_t>{1000});
  // Once m1 is complete and checked, its part file no longer exists.
  EXPECT_FALSE(fs::exists(part1));
}

// Files of packs the offer no longer names go; the archive's own stay.
TEST_F(ModpackTest, PartsOfPacksNoLongerOfferedGo) {
  add_pack("m1");
  script();
  fs::create_directories(archive_path().parent_path());
  // A part named by a digest the offer does not list.
  const fs::path stale = bundle::vivivada_cache_root() / "inst-1" / ("pack-" + SHA_A + ".qormodpkg.part");
  test::write_file(stale, "QORMODPKG old");
  ASSERT_TRUE(handshake());
  EXPECT_FALSE(fs::exists(stale));
  // The pack the offer does name is kept as its checked file.
  EXPECT_TRUE(fs::exists(pack_file(packs_[0])));
}

}  // namespace
}  // namespace qor::net
