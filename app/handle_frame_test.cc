// handle_frame behind a real socket server, in-process, over a real Unix
// socket, answering from packages installed in the process-wide store.
#include "app/handle_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bundle/manifest.h"
#include "bundle/store.h"
#include "bundle/test_package.h"
#include "ipc/pipe_server.h"
#include "platform/stop.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/socket_client.h"
#include "tests/support/test_support.h"

namespace {

using qor::bundle::test::TestMod;
using qor::test::SocketClient;

// Reply codes. For found content, each one is the request code plus 0x80, as the concurrent test
// checks.
constexpr std::uint8_t MANIFEST = 0x82;
constexpr std::uint8_t ENTRY = 0x83;
constexpr std::uint8_t ENTRY_ALT = 0x84;
constexpr std::uint8_t PONG = 0x85;
constexpr std::uint8_t ARCHIVE = 0x86;
constexpr std::uint8_t NOT_FOUND = 0xFE;
constexpr std::uint8_t BAD_REQUEST = 0xFF;

using qor::test::locator;

// The fixture starts a socket server in a temporary directory and connects one client to it.
// TearDown stops the server, empties the process-wide store and clears the stop flag, so no test
// sees another test's state.
class HandleFrameTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    client = std::make_unique<SocketClient>(socket_path);
    ASSERT_TRUE(client->connected());
  }

  void TearDown() override {
    // The server stops before the store is emptied, so no connection thread can still be reading
    // from readers that are being dropped.
    server.stop();
    qor::bundle::BundleStore::instance().replace_readers({});
    qor::platform::clear_stop_for_testing();
  }

  // Installs one reader per package, in order.
  void serve(const std::vector<std::vector<TestMod>>& packages) {
    // `manifests` follows the same order as the installed readers, which the expected combined
    // manifest depends on.
    std::vector<std::unique_ptr<qor::bundle::Reader>> readers;
    for (const auto& mods : packages) {
      auto& reader = readers.emplace_back(std::make_unique<qor::bundle::Reader>());
      // An ASSERT failure here returns from serve alone. The caller then goes on with an empty
      // store.
      ASSERT_TRUE(reader->open_memory(qor::bundle::test::write_package(key, mods), key));
      manifests.push_back(reader->manifest());
    }
    qor::bundle::BundleStore::instance().replace_readers(std::move(readers));
  }

  // Sends one frame and reads the next frame on the connection, which must have flags 0. On
  // failure it returns an empty frame, so the caller's checks fail instead of the test crashing.
  qor::test::ReceivedFrame ask(std::uint8_t type, const std::string& payload) {
    EXPECT_TRUE(client->send_frame(type, payload));
    const auto reply = client->read_frame();
    EXPECT_TRUE(reply.has_value());
    if (!reply) return {};
    EXPECT_EQ(reply->flags, 0);
    return *reply;
  }

  // Every test package is both written and opened with this key.
  qor::bundle::test::SessionKey key = qor::bundle::test::session_key(4);
  std::vector<qor::bundle::Manifest> manifests;
  qor::test::TempDir dir;
  const std::string socket_path = (dir / "loader.sock").string();
  // The server calls handle_frame directly for each frame it receives.
  qor::ipc::PipeServer server{{.pipe_name = socket_path, .handler = handle_frame}};
  std::unique_ptr<SocketClient> client;
};

// "shared" appears in both packages, so the tests can check which package serves it. "b" is an
// empty entry.
const std::vector<TestMod> FIRST = {
    {"mod-a", {{"a/x", "abc"}, {"b", ""}}},
    {"shared", {{"s", "from the first package"}}},
};
// The 70,000-byte entry goes beyond small reads.
const std::vector<TestMod> SECOND = {
    {"shared", {{"s", "from the second package"}}},
    {"mod-z", {{"z/Z.class", std::string(70'000, 'z')}}},
};

TEST_F(HandleFrameTest, EmptyStoreAnswersNotFound) {
  // With nothing installed, manifest, entry and archive requests all get not found.
  EXPECT_EQ(ask(0x02, "").type, NOT_FOUND);
  EXPECT_EQ(ask(0x03, locator("mod-a", "a/x")).type, NOT_FOUND);
  EXPECT_EQ(ask(0x06, locator("mod-a")).type, NOT_FOUND);
}

TEST_F(HandleFrameTest, PingEchoesItsPayload) {
  const std::string big(1000, 'k');
  // The echo must work both for an empty payload and for one of 1000 bytes.
  for (const std::string& payload : {std::string(), big}) {
    const auto reply = ask(0x05, payload);
    EXPECT_EQ(reply.type, PONG);
    EXPECT_EQ(reply.payload, payload);
  }
}

TEST_F(HandleFrameTest, ManifestListsEveryModOfEveryPackage) {
  serve({FIRST, SECOND});
  qor::bundle::Manifest all;
  // The expected manifest is built from the installed readers in store order.
  for (const auto& manifest : manifests) all.mods.insert(all.mods.end(), manifest.mods.begin(), manifest.mods.end());
  // The manifest request's payload is ignored.
  const auto reply = ask(0x02, "ignored");
  EXPECT_EQ(reply.type, MANIFEST);
  EXPECT_EQ(reply.payload, qor::bundle::serialize_manifest_to_json(all));
  qor::bundle::Manifest parsed;
  ASSERT_TRUE(qor::bundle::parse_manifest_from_json(reply.payload, parsed));
  ASSERT_EQ(parsed.mods.size(), 4u);
  // Index 2 is the "shared" of the second package, because the first package contributes two mods
  // before it.
  EXPECT_EQ(parsed.mods[2].id, "shared");  // a mod id served twice is listed twice
}

TEST_F(HandleFrameTest, EntriesComeFromTheReaderThatServesTheMod) {
  serve({FIRST, SECOND});
  const std::string z(70'000, 'z');
  struct Case {
    std::uint8_t type;
    std::string payload;
    std::uint8_t reply;
    std::string content;
  };
  // "shared" resolves to the first package. A trailing "/" does not match "a/x". In the "mod-"
  // case the count makes the id "mod-" and the path "aa/x", so no prefix matching takes place.
  const Case cases[] = {
      {0x03, locator("mod-a", "a/x"), ENTRY, "abc"},
      {0x04, locator("mod-a", "a/x"), ENTRY_ALT, "abc"},
      {0x03, locator("mod-a", "b"), ENTRY, ""},
      {0x03, locator("mod-z", "z/Z.class"), ENTRY, z},
      {0x04, locator("mod-z", "z/Z.class"), ENTRY_ALT, z},
      {0x03, locator("shared", "s"), ENTRY, "from the first package"},
      {0x03, locator("mod-q", "a/x"), NOT_FOUND, ""},
      {0x03, locator("mod-a", "a/y"), NOT_FOUND, ""},
      {0x03, locator("mod-a", "a/x/"), NOT_FOUND, ""},
      {0x03, locator("mod-", "aa/x"), NOT_FOUND, ""},  // n splits id and path
  };
  for (const Case& c : cases) {
    const auto reply = ask(c.type, c.payload);
    EXPECT_EQ(reply.type, c.reply) << c.payload;
    // The message is cut to 20 bytes so that the 70,000-byte case stays readable.
    EXPECT_EQ(reply.payload, c.content) << c.payload.substr(0, 20);
  }
}

// The content of entry `i` of the mod "many": sizes from none to over 1 MiB,
// and bytes that differ between entries and within one.
std::string many_content(int i) {
  // For example, i = 0 gives 0 bytes and i = 1 gives 7919 bytes. i = 5 gives 39,595 + 1,048,576 =
  // 1,088,171 bytes, so every fifth entry is over 1 MiB.
  const std::size_t size = i == 0 ? 0 : static_cast<std::size_t>(i * 7919 % 200'000) + (i % 5 == 0 ? 1u << 20 : 0u);
  std::string content(size, '\0');
  for (std::size_t b = 0; b < size; ++b) content[b] = static_cast<char>((b * 31 + static_cast<std::size_t>(i)) % 251);
  return content;
}

TEST_F(HandleFrameTest, EightClientsFetchingAtOnceGetExactlyTheirBytes) {
  constexpr int ENTRIES = 40;
  TestMod many{"many", {}};
  for (int i = 0; i < ENTRIES; ++i) many.files.push_back({"e/" + std::to_string(i), many_content(i)});
  serve({{many}, FIRST});
  // The reference archive is fetched once through the fixture's client, before the concurrent
  // clients start.
  const std::string archive = ask(0x06, locator("many")).payload;
  ASSERT_FALSE(archive.empty());

  constexpr int CLIENTS = 8;
  std::atomic<int> wrong{0};
  {
    // The jthreads join when this block ends, so `wrong` is read only after every client has
    // finished.
    std::vector<std::jthread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
      clients.emplace_back([&, c] {
        SocketClient fetcher(socket_path);
        for (int n = 0; n < 2 * ENTRIES; ++n) {
          // For example, client 0 at n = 1 asks for entry 7, and client 1 at n = 0 asks for entry
          // 5.
          const int i = (n * 7 + c * 5) % ENTRIES;  // each client in its own order
          // Requests alternate between the two entry codes. Each reply must carry its request code
          // plus 0x80.
          const std::uint8_t type = n % 2 == 0 ? 0x03 : 0x04;
          const auto reply = fetcher.send_frame(type, locator("many", "e/" + std::to_string(i)))
                                 ? fetcher.read_frame()
                                 : std::nullopt;
          // Failures are counted across threads and checked once at the end.
          if (!reply || reply->type != type + 0x80 || reply->payload != many_content(i)) ++wrong;
        }
        // Each client's archive must match the reference byte for byte, so building it has to give
        // the same bytes every time.
        const auto zip = fetcher.send_frame(0x06, locator("many")) ? fetcher.read_frame() : std::nullopt;
        if (!zip || zip->payload != archive) ++wrong;
        const auto other = fetcher.send_frame(0x03, locator("mod-a", "a/x")) ? fetcher.read_frame() : std::nullopt;
        if (!other || other->payload != "abc") ++wrong;
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HandleFrameTest, MalformedRequestsAreBadRequests) {
  serve({FIRST});
  struct Case {
    const char* name;
    std::uint8_t type;
    std::string payload;
  };
  // Besides short payloads and zero or overlong counts, reply codes and 0xFF sent as requests are
  // rejected too.
  const Case cases[] = {
      {"entry payload of 1 byte", 0x03, "\x05"},
      {"entry payload empty", 0x04, ""},
      {"entry with n 0", 0x03, locator("", "a/x")},
      {"entry with n past the end", 0x04, locator("mod-a", "", 6)},
      {"entry without a path", 0x03, locator("mod-a")},
      {"archive payload of 1 byte", 0x06, "m"},
      {"archive with n 0", 0x06, locator("", "mod-a")},
      {"archive with n past the end", 0x06, locator("mod-a", "", 9)},
      {"a reply code", 0x83, locator("mod-a", "a/x")},
      {"another reply code", 0x85, ""},
      {"unknown code", 0x00, ""},
      {"error code", 0xFF, ""},
  };
  for (const Case& c : cases) {
    const auto reply = ask(c.type, c.payload);
    EXPECT_EQ(reply.type, BAD_REQUEST) << c.name;
    EXPECT_EQ(reply.payload, "") << c.name;
  }
}

TEST_F(HandleFrameTest, ModArchiveIsAZipThatUnzipReadsBackByteForByte) {
  serve({FIRST, SECOND});
  const auto reply = ask(0x06, locator("mod-a"));
  ASSERT_EQ(reply.type, ARCHIVE);
  // The central directory starts after 30 + 3 + 3 and 30 + 1 + 0 bytes.
  const std::string& zip = reply.payload;
  ASSERT_GE(zip.size(), 22u);
  // The last 22 bytes of a ZIP form its end-of-central-directory record, and the central directory
  // offset sits 6 bytes from the end. 0x43 is 67.
  EXPECT_EQ(zip.substr(zip.size() - 6, 4), std::string("\x43\x00\x00\x00", 4));
  // Bytes after the id in an archive request change nothing.
  EXPECT_EQ(ask(0x06, locator("mod-a", "extra bytes")).payload, zip);

  qor::test::write_file(dir / "mod-a.zip", zip);
  // "unzip -t" checks each entry's CRC, and the listing below checks sizes, names and the fixed
  // DOS timestamp.
  const auto tested = qor::test::run_tool({"/usr/bin/unzip", "-t", (dir / "mod-a.zip").string()});
  EXPECT_EQ(tested.exit_status, 0) << tested.out << tested.err;
  const auto listed = qor::test::run_tool({"/usr/bin/unzip", "-l", (dir / "mod-a.zip").string()});
  EXPECT_NE(listed.out.find("        3  1980-01-01 00:00   a/x\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("        0  1980-01-01 00:00   b\n"), std::string::npos) << listed.out;
  const auto extracted = qor::test::run_tool(
      {"/usr/bin/unzip", "-q", "-d", (dir / "out").string(), (dir / "mod-a.zip").string()});
  EXPECT_EQ(extracted.exit_status, 0) << extracted.err;
  EXPECT_EQ(qor::test::read_file(dir / "out/a/x"), "abc");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "out/b"));
  EXPECT_EQ(std::filesystem::file_size(dir / "out/b"), 0u);

  // The "shared" archive comes from the first package.
  const auto shared = ask(0x06, locator("shared"));
  EXPECT_NE(shared.payload.find("from the first package"), std::string::npos);
  EXPECT_EQ(ask(0x06, locator("mod-q")).type, NOT_FOUND);
}

TEST_F(HandleFrameTest, EntryThatDoesNotDecryptIsNotFound) {
  // A blob sealed for "good" listed under "renamed" too: its MAC is fine, the entry is not.
  const qor::Bytes good = qor::bundle::test::write_package(key, {{"m", {{"good", "1"}}}});
  // The 29 bytes at offset 64 of the good package are listed twice below: once under their own
  // path and once under another.
  const qor::Bytes blob(good.begin() + 64, good.begin() + 64 + 29);
  auto reader = std::make_unique<qor::bundle::Reader>();
  // The package-level check passes, but only the entry under "good" decrypts.
  ASSERT_TRUE(reader->open_memory(
      qor::bundle::test::write_raw_package(key, blob, R"({"mods":[{"id":"m","entries":[
          {"path":"renamed","offset":64,"size":29},{"path":"good","offset":64,"size":29}]}]})"),
      key));
  std::vector<std::unique_ptr<qor::bundle::Reader>> readers;
  readers.push_back(std::move(reader));
  qor::bundle::BundleStore::instance().replace_readers(std::move(readers));

  qor::test::CapturedStderr err;
  EXPECT_EQ(ask(0x03, locator("m", "renamed")).type, NOT_FOUND);
  EXPECT_EQ(ask(0x03, locator("m", "good")).payload, "1");
  const auto archive = ask(0x06, locator("m"));
  // One log line comes from the entry request. The other comes from the archive build, which skips
  // the entry that fails.
  qor::test::expect_log(err, {"entry renamed: aes-gcm decrypt falló", "entry renamed: aes-gcm decrypt falló"});
  EXPECT_EQ(archive.type, ARCHIVE);
  // The archive is still answered: it leaves out the failing entry and keeps the good one.
  EXPECT_EQ(archive.payload.find("renamed"), std::string::npos);
  EXPECT_NE(archive.payload.find("good"), std::string::npos);
}

TEST_F(HandleFrameTest, ShutdownSetsTheFlagAndIsNotAnswered) {
  ASSERT_FALSE(qor::platform::stop_requested());
  ASSERT_TRUE(client->send_frame(0xF0, "ignored"));
  // The next frame on the connection answers the ping: nothing answered the shutdown.
  const auto reply = ask(0x05, "after");
  EXPECT_EQ(reply.type, PONG);
  EXPECT_EQ(reply.payload, "after");
  // The flag is set by the shutdown request, and TearDown clears it for the next test.
  EXPECT_TRUE(qor::platform::stop_requested());
}

}  // namespace
