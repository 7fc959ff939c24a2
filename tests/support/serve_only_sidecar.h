// A fixture whose every test starts with the built program serving (no
// backend, an empty store) at a socket in a folder of the test's own. Test
// code; header only, for test programs, which link GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/background_process.h"
#include "tests/support/socket_client.h"
#include "tests/support/test_support.h"

namespace qor::test {

class ServeOnlySidecar : public testing::Test {
 protected:
  void SetUp() override {
    sidecar_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{binary_path(), "--pipe-name", socket_path_},
                                                   dir_.path());
    ASSERT_TRUE(wait_for_socket(socket_path_)) << "the sidecar never listened";
  }

  // The sidecar has ended by itself with status 0, written nothing and
  // removed its socket file.
  void expect_orderly_exit() {
    const auto result = sidecar_->wait_for_exit(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value()) << "the sidecar still runs";
    EXPECT_EQ(result->exit_status, 0) << result->err;
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->err, "");
    EXPECT_FALSE(present(socket_path_));
  }

  TempDir dir_;
  const std::string socket_path_ = (dir_ / "sidecar.sock").string();
  std::unique_ptr<BackgroundProcess> sidecar_;
};

}  // namespace qor::test
