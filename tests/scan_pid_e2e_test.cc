// "--scan-pid" as a developer meets it: the built binary's report and status.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using qor::test::binary_path;
using qor::test::run_process;

std::string empty_report(const std::string& pid) {
  return "=== rozididi_riverazuz scan-pid " + pid + " ===\n"
         "[jvm_handles] 0 hit(s)\n"
         "[jvm_modules] 0 hit(s)\n"
         "[jvm_threads] 0 hit(s)\n";
}

// Each case pairs the argument given with the pid the header must show. "4294967297" is 2^32 + 1
// and is reported as 1, that value modulo 2^32. " +77x" has a leading space, a plus sign and
// trailing junk, and is still read as 77.
TEST(ScanPid, PrintsTheHeaderAndThreeEmptySections) {
  const struct {
    const char* argument;
    const char* pid;
  } cases[] = {{"1234", "1234"}, {"4294967297", "1"}, {" +77x", "77"}};
  for (const auto& c : cases) {
    const auto result = run_process({binary_path(), "--scan-pid", c.argument});
    EXPECT_EQ(result.exit_status, 0) << c.argument;
    EXPECT_EQ(result.out, empty_report(c.pid)) << c.argument;
    EXPECT_EQ(result.err, "") << c.argument;
  }
}

TEST(ScanPid, LostReportIsAFailure) {
  // With standard output closed before the report is written, the run must not exit 0. It must end
  // with status 9 and name the failure on stderr.
  const auto result = run_process({binary_path(), "--scan-pid", "1234"}, {.close_stdout_early = true});
  EXPECT_EQ(result.exit_status, 9);
  EXPECT_EQ(result.err, "[sentrel/err] --scan-pid: no se pudo escribir el informe en la salida estandar\n");
}

}  // namespace
