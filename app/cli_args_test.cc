/*
 * Tests parse_args against its defaults, the edge cases of its option table, the mapping of every
 * option to its field, and the bearer fallback from the environment. SetUp and TearDown both unset
 * QOR_MOJANG_BEARER, so the fallback never carries over from one test to the next.
 */
#include "app/cli_args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

// parse_args overwrites the bearer in place: it gets copies of the arguments.
CliArgs parse(const std::vector<const char*>& args) {
  // The strings are owned and writable because parse_args overwrites the bearer in place, which a
  // string literal cannot allow. The leading program name stands in argv[0], which the parser
  // skips.
  std::vector<std::string> copies = {"rozididi_riverazuz"};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& copy : copies) argv.push_back(copy.data());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

class ParseArgs : public testing::Test {
 protected:
  // The variable is cleared on both sides of each test, so a test that sets it cannot affect its
  // neighbours.
  void SetUp() override { ::unsetenv("QOR_MOJANG_BEARER"); }
  void TearDown() override { ::unsetenv("QOR_MOJANG_BEARER"); }
};

TEST_F(ParseArgs, Defaults) {
  const CliArgs args = parse({});
  EXPECT_EQ(args.pipe_name, "");
  EXPECT_EQ(args.instance_id, "test-instance");
  EXPECT_EQ(args.api_base, default_api_base());
  EXPECT_EQ(args.scan_pid, 0u);
  EXPECT_FALSE(args.help || args.self_test || args.cache_self_test || args.merge_self_test ||
               args.handshake_test || args.full);
}

TEST_F(ParseArgs, OptionTable) {
  struct Case {
    std::vector<const char*> argv;
    std::string pipe_name;
    std::string bearer;
    std::uint32_t scan_pid = 0;
    bool help = false;
  };
  // Fields left out of a case keep their defaults: an empty name and bearer, pid 0, and help
  // false.
  const Case cases[] = {
      {{"--pipe-name", "game"}, "game"},
      {{"--pipe-name", "--full"}, "--full"},  // a value is taken whatever it looks like
      {{"--pipe-name"}, ""},                  // no value: ignored
      {{"--pipe-name", "a", "--pipe-name", "b"}, "b"},
      {{"--pipe-name=game"}, ""},  // no joined forms
      {{"stray", "--mojang-bearer", "tok"}, "", "tok"},
      {{"-h"}, "", "", 0, true},
      {{"-help"}, ""},
      {{"--HELP"}, ""},
      {{"--scan-pid", "abc"}, "", "", 0},
      {{"--scan-pid", "4294967297"}, "", "", 1},
      {{"--scan-pid", " +42x"}, "", "", 42},
      {{"--scan-pid"}, "", "", 0},
  };
  for (const Case& c : cases) {
    const CliArgs args = parse(c.argv);
    // The first argument labels a failing case. A case with no arguments gets an empty label.
    const std::string label = c.argv.empty() ? "" : c.argv[0];
    EXPECT_EQ(args.pipe_name, c.pipe_name) << label;
    EXPECT_EQ(args.mojang_bearer, c.bearer) << label;
    EXPECT_EQ(args.scan_pid, c.scan_pid) << label;
    EXPECT_EQ(args.help, c.help) << label;
  }
}

TEST_F(ParseArgs, EveryOptionReachesItsField) {
  // One call covers the fields the table does not check, including the auth token, which no mode
  // reads.
  const CliArgs args = parse({"--auth-token", "ab", "--self-test", "--cache-self-test",
                              "--merge-self-test", "--handshake-test", "--full", "--api-base",
                              "https://h.test", "--instance-id", "inst", "--help"});
  EXPECT_EQ(args.auth_token, "ab");
  EXPECT_EQ(args.api_base, "https://h.test");
  EXPECT_EQ(args.instance_id, "inst");
  EXPECT_TRUE(args.self_test && args.cache_self_test && args.merge_self_test &&
              args.handshake_test && args.full && args.help);
}

// The bearer comes from the environment, and the variable must be gone afterwards, not just
// blanked.
TEST_F(ParseArgs, BearerFromEnvironmentIsTakenAndRemoved) {
  ::setenv("QOR_MOJANG_BEARER", "env-token", 1);
  EXPECT_EQ(parse({"--full"}).mojang_bearer, "env-token");
  EXPECT_EQ(std::getenv("QOR_MOJANG_BEARER"), nullptr);
}

// An empty value is still present to getenv, so it has to be unset explicitly, and the result is
// an empty bearer.
TEST_F(ParseArgs, EmptyBearerFromEnvironmentIsTakenAndRemoved) {
  ::setenv("QOR_MOJANG_BEARER", "", 1);
  EXPECT_EQ(parse({}).mojang_bearer, "");
  EXPECT_EQ(std::getenv("QOR_MOJANG_BEARER"), nullptr);
}

// When the command line supplies the bearer, the environment is neither read nor unset.
TEST_F(ParseArgs, BearerOnCommandLineLeavesEnvironmentAlone) {
  ::setenv("QOR_MOJANG_BEARER", "env-token", 1);
  EXPECT_EQ(parse({"--mojang-bearer", "cli-token"}).mojang_bearer, "cli-token");
  ASSERT_NE(std::getenv("QOR_MOJANG_BEARER"), nullptr);
  EXPECT_STREQ(std::getenv("QOR_MOJANG_BEARER"), "env-token");
}

}  // namespace
