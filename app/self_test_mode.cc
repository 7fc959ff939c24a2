#include "app/modes.h"

#include <string>

#include "app/hwid.h"
#include "bundle/merge_self_test.h"
#include "crypto/self_test.h"
#include "platform/log.h"

int run_self_test_mode(const CliArgs& /*args*/) {
  // Exercises every identity source; the value itself is neither shown nor
  // compared.
  (void)compute_hwid();
  if (!qor::crypto::self_test()) {
    qor::platform::log_line("self-test FALLÓ");
    return 5;
  }
  std::string message;
  if (!qor::bundle::merge_self_test(message)) {
    qor::platform::log_line("merge self-test FALLÓ: " + message);
    return 5;
  }
  return 0;
}
