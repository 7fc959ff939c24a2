// "--merge-self-test": runs the merge self-test and prints its verdict.
#include "app/modes.h"

#include <cstdio>
#include <string>

#include "bundle/merge_self_test.h"

int run_merge_self_test_mode(const CliArgs& /*args*/) {
  std::string message;
  const bool passed = qor::bundle::merge_self_test(message);
  const std::string line = (passed ? "MERGE_SELFTEST PASS" : "MERGE_SELFTEST FAIL ") + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return passed ? 0 : 6;
}
