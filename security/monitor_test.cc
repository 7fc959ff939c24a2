#include "security/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qor::security {
namespace {

using namespace std::chrono_literals;
using enum DetectionType;

const std::string GOOD_LIST = R"({"signatures":[{"id":1,"pattern":"downloaded"}]})";

// What the monitor's stand-ins hand out and what they saw.
struct World {
  std::vector<Detection> findings;  // yielded by the machine probe on every pass
  std::deque<std::vector<Detection>> upcoming;  // each replaces `findings` at the start of a pass
  std::vector<Detection> game_findings;  // yielded by the game probe
  // One answer per signature download, oldest first; nothing: failed or not 200.
  std::deque<std::optional<std::string>> signature_answers;
  std::deque<std::uint32_t> game_lookups;  // answers of the game lookup; 0 once used up
  int pass = 0;  // the pass being run, set by run_passes
  bool echo = false;  // death tests see only standard error: echo each event there
  int sleeps_left = 50;  // a run that never reacts ends with status 1 instead of hanging

  std::vector<int> fetched_on;  // pass numbers of the signature downloads
  std::vector<std::string> reported;  // cheat_name of each report, in order
  std::vector<std::uint64_t> first_id_seen;  // per pass, the first signature id the probe saw
  std::vector<std::uint32_t> game_probe_pids;
  std::vector<std::chrono::milliseconds> sleeps;

  void event(const std::string& text) const {
    if (echo) std::fprintf(stderr, "%s\n", text.c_str());
  }
};

class RecordingBackend : public MonitorBackend {
 public:
  explicit RecordingBackend(World& world) : world_(world) {}

  bool fetch_signatures(Bytes& body) override {
    world_.fetched_on.push_back(world_.pass);
    if (world_.signature_answers.empty()) return false;
    const auto answer = world_.signature_answers.front();
    world_.signature_answers.pop_front();
    if (answer) body.assign(answer->begin(), answer->end());
    return answer.has_value();
  }

  void post_report(std::string_view document) override {
    const auto name = nlohmann::json::parse(document).at("cheat_name").get<std::string>();
    world_.reported.push_back(name);
    world_.event("report " + name);
  }

 private:
  World& world_;
};

enum class Network { yes, no };

MonitorSeams seams_for(World& world, Network network = Network::yes) {
  MonitorSeams seams;
  if (network == Network::yes) seams.backend = std::make_unique<RecordingBackend>(world);
  seams.find_game_process = [&world] {
    std::uint32_t pid = 0;
    if (!world.game_lookups.empty()) {
      pid = world.game_lookups.front();
      world.game_lookups.pop_front();
    }
    world.event("lookup " + std::to_string(pid));
    return pid;
  };
  seams.machine_probes = {[&world](const SignatureDb& db) {
    if (!world.upcoming.empty()) {
      world.findings = world.upcoming.front();
      world.upcoming.pop_front();
    }
    world.first_id_seen.push_back(db.signatures().front().id);
    return world.findings;
  }};
  seams.game_probes = {[&world](std::uint32_t pid, const SignatureDb&) {
    world.game_probe_pids.push_back(pid);
    return world.game_findings;
  }};
  seams.sleep = [&world](std::chrono::milliseconds duration) {
    world.sleeps.push_back(duration);
    world.event("sleep " + std::to_string(duration.count()) + "ms");
    if (--world.sleeps_left == 0) std::_Exit(1);
  };
  return seams;
}

Detection finding(std::uint64_t id, std::string name, std::uint8_t severity = 5, DetectionType type = process_name,
                  std::string subject = "") {
  return {.signature_id = id, .type = type, .subject = std::move(subject), .cheat_name = std::move(name),
          .severity = severity};
}

// Runs `count` passes; the result says which of them asked for the reaction.
std::vector<bool> run_passes(Monitor& monitor, World& world, int count) {
  std::vector<bool> serious;
  for (int i = 0; i < count; ++i) {
    ++world.pass;
    serious.push_back(monitor.run_iteration());
  }
  return serious;
}

AntiCheatConfig config(bool kill_on_detection = true) { return {.report_uuid = "u", .kill_on_detection = kill_on_detection}; }

TEST(Monitor, DownloadsSignaturesOnTheFirstAndEveryTwelfthPass) {
  World world;
  Monitor monitor(config(), seams_for(world));
  run_passes(monitor, world, 36);
  EXPECT_EQ(world.fetched_on, (std::vector{1, 12, 24, 36}));
}

TEST(Monitor, SameIdIsReportedAgainOnlyAfterASuccessfulDownload) {
  World world;
  world.findings = {finding(42, "tool", 3)};
  world.signature_answers = {std::nullopt, GOOD_LIST, std::nullopt, R"({"signatures":[]})"};
  Monitor monitor(config(), seams_for(world));

  run_passes(monitor, world, 11);  // pass 1: download fails
  EXPECT_EQ(world.reported, std::vector<std::string>{"tool"});
  EXPECT_EQ(world.first_id_seen.back(), BUILTIN_ID_BASE + 1);

  run_passes(monitor, world, 12);  // pass 12: new list; pass 23 is the last before the next download
  EXPECT_EQ(world.reported, (std::vector<std::string>{"tool", "tool"}));
  EXPECT_EQ(world.first_id_seen.back(), 1u);

  run_passes(monitor, world, 24);  // pass 24: not 200; pass 36: a 200 body that is no usable list
  EXPECT_EQ(world.reported, (std::vector<std::string>{"tool", "tool"}));
  EXPECT_EQ(world.first_id_seen.back(), 1u);
}

TEST(Monitor, FindingsWithoutIdAreReportedOncePerKindAndSubjectForGood) {
  World world;
  world.findings = {finding(0, "t:S", 9, jvm_thread_inject, "S"), finding(0, "t:T", 9, jvm_thread_inject, "T"),
                    finding(0, "h:S", 9, jvm_handle_inject, "S"), finding(0, "t:S again", 9, jvm_thread_inject, "S")};
  world.signature_answers = {GOOD_LIST, GOOD_LIST};
  Monitor monitor(config(), seams_for(world));
  run_passes(monitor, world, 13);  // two successful downloads on the way
  EXPECT_EQ(world.reported, (std::vector<std::string>{"t:S", "t:T", "h:S"}));
}

TEST(Monitor, OnlyFindingsWithIdAndSeverityFiveAskForTheReaction) {
  const struct {
    const char* name;
    Detection finding;
    bool kill_on_detection;
    bool serious;
  } cases[] = {
      {"severity 5 with id", finding(1, "a", 5), true, true},
      {"severity 255 with id", finding(1, "a", 255), true, true},
      {"severity 4", finding(1, "a", 4), true, false},
      {"no id", finding(0, "a", 9), true, false},
      {"reaction disabled", finding(1, "a", 9), false, false},
  };
  for (const auto& c : cases) {
    World world;
    world.findings = {c.finding};
    Monitor monitor(config(c.kill_on_detection), seams_for(world));
    // The second pass does not report the finding again; it is just as serious.
    EXPECT_EQ(run_passes(monitor, world, 2), (std::vector{c.serious, c.serious})) << c.name;
    EXPECT_EQ(world.reported.size(), 1u) << c.name;
  }
}

TEST(Monitor, WorksWithoutNetwork) {
  World world;
  world.findings = {finding(1, "a", 5)};
  Monitor monitor(config(), seams_for(world, Network::no));
  EXPECT_EQ(run_passes(monitor, world, 12), std::vector<bool>(12, true));
  EXPECT_TRUE(world.fetched_on.empty());
  EXPECT_TRUE(world.reported.empty());
}

TEST(Monitor, ProbesTheGameProcessOnceItIsFound) {
  World world;
  world.game_lookups = {0, 0, 4321};
  world.findings = {finding(1, "machine", 1)};
  world.game_findings = {finding(2, "game", 1)};
  Monitor monitor(config(), seams_for(world));
  run_passes(monitor, world, 4);
  EXPECT_EQ(world.game_probe_pids, (std::vector<std::uint32_t>{4321, 4321}));
  EXPECT_EQ(world.reported, (std::vector<std::string>{"machine", "game"}));
}

TEST(Monitor, PausesForTheIntervalOnly) {
  const struct {
    std::int64_t interval;
    std::vector<std::chrono::milliseconds> sleeps;
  } cases[] = {
      {5, {5000ms}},
      {0, {}},
      {-3, {}},
      {INT64_MAX, {std::chrono::milliseconds::max().count() / 1000 * 1000ms}},
  };
  for (const auto& c : cases) {
    World world;
    Monitor monitor({.interval = c.interval}, seams_for(world));
    monitor.pause();
    EXPECT_EQ(world.sleeps, c.sleeps) << c.interval;
  }
}

TEST(MonitorDeathTest, ReportsEveryFindingOfThePassThenEndsTheProcess) {
  World world;
  world.echo = true;
  world.findings = {finding(1, "serious", 5), finding(2, "mild", 1), finding(0, "no id", 9, jvm_thread_inject, "x")};
  EXPECT_EXIT(Monitor(config(), seams_for(world)).run(), testing::ExitedWithCode(222),
              "^lookup 0\nreport serious\nreport mild\nreport no id\nsleep 250ms\nlookup 0\n$");
}

TEST(MonitorDeathTest, ReactsOnlyAfterTheSeriousFindingAppears) {
  World world;
  world.echo = true;
  world.upcoming = {{finding(0, "no id", 9)}, {finding(5, "late", 4)}, {finding(6, "serious", 5)}};
  EXPECT_EXIT(Monitor(config(), seams_for(world)).run(), testing::ExitedWithCode(222),
              "^lookup 0\nreport no id\nsleep 5000ms\nlookup 0\nreport late\nsleep 5000ms\n"
              "lookup 0\nreport serious\nsleep 250ms\nlookup 0\n$");
}

// A child process that stands in for the game; reaped by the destructor.
class StandInGame {
 public:
  StandInGame() : pid_(::fork()) {
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~StandInGame() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StandInGame(const StandInGame&) = delete;
  StandInGame& operator=(const StandInGame&) = delete;

  pid_t pid() const { return pid_; }

  // The signal that ended the child within about ten seconds, or 0.
  int termination_signal() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

TEST(MonitorDeathTest, ReactionKillsTheGameFoundAtTheLastMoment) {
  StandInGame game;
  ASSERT_GT(game.pid(), 0);
  World world;
  world.echo = true;
  world.game_lookups = {0, static_cast<std::uint32_t>(game.pid())};  // found only by the reaction's lookup
  world.findings = {finding(1, "serious", 5)};
  EXPECT_EXIT(Monitor(config(), seams_for(world)).run(), testing::ExitedWithCode(222), "sleep 250ms\nlookup");
  EXPECT_EQ(game.termination_signal(), SIGKILL);
}

TEST(MonitorDeathTest, ReactionWithoutAGameSignalsNoProcess) {
  World world;
  world.game_lookups = {0, 0};
  // A signal to process id 0 would reach this test's whole process group.
  EXPECT_EXIT(Monitor(config(), seams_for(world)).react(), testing::ExitedWithCode(222), "");
}

}  // namespace
}  // namespace qor::security
