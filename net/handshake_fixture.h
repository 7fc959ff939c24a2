// A handshake against a fresh stand-in backend, under a HOME of its own, with
// every wait, phase and progress report recorded instead of spent or shown:
// the base of the handshake's and the modpack's tests. Test code.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bundle/package_cache.h"
#include "net/handshake.h"
#include "tests/support/backend.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

namespace qor::net {

inline constexpr const char* AUTH_ROUTE = "POST /api/vivivada/auth";

class HandshakeFixture : public testing::Test {
 protected:
  HandshakeFixture() {
    options_.api_base_url = backend_.base_url();
    options_.instance_id = "inst-1";
    options_.phase = [this](std::string_view phase) { phases_.emplace_back(phase); };
    // Pack downloads report from worker threads.
    options_.progress = [this](std::uint64_t done, std::uint64_t total) {
      const std::lock_guard lock(mutex_);
      progress_.emplace_back(done, total);
    };
    options_.sleep = [this](std::uint32_t ms) {
      const std::lock_guard lock(mutex_);
      waits_.push_back(ms);
    };
  }

  // One handshake with the instance's cache as a run finds it.
  bool handshake() {
    result_ = HandshakeResult{};
    phases_.clear();
    progress_.clear();
    waits_.clear();
    cache_ = std::make_unique<bundle::PackageCache>("inst-1");
    options_.cache = cache_.get();
    return do_handshake(options_, result_);
  }

  // How many requests the backend has had for `path`.
  std::size_t requests_for(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& request : backend_.requests()) n += request.path == path ? 1 : 0;
    return n;
  }

  qor::test::StandInBackend backend_;
  qor::test::TempDir home_;
  qor::test::ScopedEnv home_env_{"HOME", home_.path().string()};
  std::unique_ptr<bundle::PackageCache> cache_;
  HandshakeOptions options_;
  HandshakeResult result_;
  std::mutex mutex_;  // guards progress_ and waits_ while a handshake runs
  std::vector<std::string> phases_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
  std::vector<std::uint32_t> waits_;
};

}  // namespace qor::net
