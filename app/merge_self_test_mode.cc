// "--merge-self-test": runs the merge self-test and prints its verdict.
#include "app/modes.h"

#include <string>

#include "app/launcher_status.h"
#include "bundle/merge_self_test.h"

int run_merge_self_test_mode(const CliArgs& /*args*/) {
  std::string message;
  const bool passed = qor::bundle::merge_self_test(message);
  if (!print_result_line((passed ? "MERGE_SELFTEST PASS" : "MERGE_SELFTEST FAIL ") + message)) {
    return EXIT_STDOUT_FAILED;
  }
  return passed ? 0 : 6;
}
