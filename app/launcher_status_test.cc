/*
 * Tests the launcher status lines by pointing file descriptor 1 at a temporary file and reading it
 * back. It checks the exact progress and ready lines, which phases the heartbeat repeats, and that
 * the heartbeat stops before the next phase. It also checks that concurrent writers never split a
 * line and that a closed pipe ends the process with status 9.
 */
#include "app/launcher_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <latch>
#include <set>
#include <sstream>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Sends standard output to a file that the test can read while lines arrive.
class StdoutToFile {
 public:
  StdoutToFile() : path_(dir_ / "stdout") {
    // Pending std::cout output must reach the old descriptor before the swap, not the test's file.
    std::cout.flush();
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::cout.flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  std::string written() const { return qor::test::read_file(path_); }
  // Waits (at most 30 s) until the output has `count` lines.
  std::string wait_for_lines(int count) const {
    std::string text = written();
    // 3000 polls of 10 ms make the 30-second limit; on expiry the text is returned as it is, so
    // callers check the count themselves.
    for (int i = 0; i < 3000 && line_count(text) < count; ++i) {
      std::this_thread::sleep_for(10ms);
      text = written();
    }
    return text;
  }

 private:
  qor::test::TempDir dir_;
  std::filesystem::path path_;
  int saved_ = -1;
};

std::string repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line + "\n";
  return text;
}

TEST(LauncherStatus, ProgressLine) {
  StdoutToFile out;
  report_progress(1048576, 0);
  report_progress(0, 18446744073709551615u);
  EXPECT_EQ(out.written(),
            "VIVIVADA_PROGRESS bytes=1048576 total=0\n"
            "VIVIVADA_PROGRESS bytes=0 total=18446744073709551615\n");
}

TEST(LauncherStatus, ReadyLine) {
  StdoutToFile out;
  announce_ready("qor-pipe");
  EXPECT_EQ(out.written(), "VUZIVOZA_ZIDAZ pipe=qor-pipe\n");
}

TEST(LauncherStatus, OnlyCachePhasesRepeatUntilTheNextPhase) {
  for (const std::string phase : {"cache", "cache-read"}) {
    StdoutToFile out;
    PhaseHeartbeat heartbeat(100ms);
    report_phase(heartbeat, phase);
    const int lines = line_count(out.wait_for_lines(3));
    ASSERT_GE(lines, 3) << phase;
    report_phase(heartbeat, "download");  // returns once the repetition has ended
    const std::string text = out.written();
    // Every line before the last must be the repeated phase: stop() has joined the thread, so no
    // cache line can follow download.
    EXPECT_EQ(text, repeated("VIVIVADA_PHASE " + phase, line_count(text) - 1) + "VIVIVADA_PHASE download\n");
    std::this_thread::sleep_for(300ms);  // three periods: a repetition would show
    EXPECT_EQ(out.written(), text) << phase;
  }
}

TEST(LauncherStatus, CacheLineRepeatsEveryFiveSeconds) {
  StdoutToFile out;
  PhaseHeartbeat heartbeat;
  report_phase(heartbeat, "cache");
  // With the default 5000 ms period, two lines take about five seconds: the first from
  // report_phase, the second from the heartbeat.
  EXPECT_EQ(out.wait_for_lines(2), repeated("VIVIVADA_PHASE cache", 2));
  report_phase(heartbeat, "verify");
  // Checked at once without waiting: report_phase stopped the heartbeat before writing verify.
  EXPECT_EQ(out.written(), repeated("VIVIVADA_PHASE cache", 2) + "VIVIVADA_PHASE verify\n");
}

TEST(LauncherStatus, LinesOfConcurrentWritersStayWhole) {
  StdoutToFile out;
  PhaseHeartbeat heartbeat(100ms);
  heartbeat.start("cache");
  std::vector<std::string> lines;
  for (char c : {'a', 'b', 'c', 'd'}) lines.push_back("VIVIVADA_PHASE " + std::string(40, c));
  {
    std::latch ready(static_cast<std::ptrdiff_t>(lines.size()));
    std::vector<std::jthread> writers;
    for (const std::string& line : lines) {
      writers.emplace_back([&line, &ready] {
        ready.arrive_and_wait();  // all writers at once, to give interleaving its chance
        for (int i = 0; i < 2000; ++i) emit_launcher_line(line);
      });
    }
  }
  heartbeat.stop();
  std::istringstream text(out.written());
  std::multiset<std::string> seen;
  for (std::string line; std::getline(text, line);) {
    if (line != "VIVIVADA_PHASE cache") seen.insert(line);
  }
  for (const std::string& line : lines) EXPECT_EQ(seen.count(line), 2000u) << line.substr(0, 16);
  // Four writers times 2000 lines; a torn line would show as a missing or extra entry.
  EXPECT_EQ(seen.size(), 8000u);
}

// The child's standard output is a pipe whose reader has gone.
void close_stdout_reader() {
  // With SIGPIPE ignored, a write to the closed pipe fails instead of killing the child, so the
  // exit status comes from emit_launcher_line.
  std::signal(SIGPIPE, SIG_IGN);  // as install_signal_handlers does
  int ends[2];
  if (::pipe(ends) != 0) std::_Exit(20);
  ::close(ends[0]);
  ::dup2(ends[1], STDOUT_FILENO);
}

TEST(LauncherStatusDeathTest, GoneStandardOutputEndsTheProcessWithStatus9) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        close_stdout_reader();
        emit_launcher_line("VIVIVADA_PHASE auth");
        std::_Exit(0);
      },
      testing::ExitedWithCode(9), "");
  // The heartbeat's first repetition, after 100 ms, hits the failed output and exits with 9 long
  // before the 20-second sleep ends.
  EXPECT_EXIT(
      {
        close_stdout_reader();
        PhaseHeartbeat heartbeat(100ms);
        heartbeat.start("cache");
        std::this_thread::sleep_for(20s);
        std::_Exit(0);
      },
      testing::ExitedWithCode(9), "");
}

}  // namespace
