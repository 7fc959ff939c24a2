// The program started as a launcher starts it, for the figures that time the
// whole process: "--full" against a stand-in backend, from the package
// cache. One thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/packages.h"
#include "tests/support/backend.h"

namespace qor::bench {

// A stand-in backend that offers one package of `mods` to sign-ins, and
// "--full" started against it as instance `instance` with `home` as HOME.
class CachedStart {
 public:
  CachedStart(std::string instance, const std::vector<BenchMod>& mods, const std::filesystem::path& home);

  // `binary --full` from start to ready line, in seconds (then stopped), or
  // negative when it fails; the first start downloads and caches the
  // package, every later one reads it from the cache.
  double start(const std::string& binary = QOR_BINARY_PATH);

  // One curl POST of a sign-in to the same backend, to its end.
  double curl_post();

  const std::filesystem::path& cached() const { return cached_; }

  // The command line and environment of a start, for a sidecar kept serving.
  std::vector<std::string> full_argv(const std::string& binary) const;
  std::vector<std::string> full_settings() const;
  std::string pipe_name() const { return "qor-bench-" + instance_; }

 private:
  std::string instance_;
  std::filesystem::path home_;
  test::StandInBackend backend_;
  std::filesystem::path cached_;
};

// `binary --full` of a CachedStart, started at construction and serving
// until destruction (SIGTERM, then waited for). ready() says whether it
// printed its ready line.
class ServingSidecar {
 public:
  ServingSidecar(const CachedStart& start, const std::string& binary);
  ~ServingSidecar();
  ServingSidecar(const ServingSidecar&) = delete;
  ServingSidecar& operator=(const ServingSidecar&) = delete;

  bool ready() const { return ready_; }
  std::string socket_path() const { return "/tmp/" + pipe_name_ + ".sock"; }

 private:
  std::string pipe_name_;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
};

}  // namespace qor::bench
