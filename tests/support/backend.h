// The stand-in backend (tests/backend/backend.py) seen from a test: starts it
// in a fresh directory, scripts its answers and reads back what it received.
// One object per test; not thread-safe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/test_support.h"

namespace qor::test {

struct RecordedRequest {
  std::string scheme;  // "https" or "http"
  std::string method;
  std::string path;  // query included
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  int in_flight = 0;  // requests awaiting their answer on arrival, this one included

  // The value of the first header named `name` (ASCII case-insensitive), or
  // empty.
  std::string header(std::string_view name) const;
};

// Which CA issues the server's certificate.
enum class BackendCa {
  shared,  // one CA for every backend of this test process: shared_ca_file()
  own,     // a CA of its own, which nothing else trusts
};

// The CA file behind BackendCa::shared; it exists once the first such
// backend has started.
std::filesystem::path shared_ca_file();

class StandInBackend;

// The environment a launcher gives the program that signs in to `backend`:
// HOME is `home`, the backend's test CA is trusted, and no bearer, CA bundle
// or wait setting comes from the test's own environment.
ProcessOptions launcher_environment(const StandInBackend& backend, const std::filesystem::path& home);

class StandInBackend {
 public:
  // Starts the server and waits (bounded) until it listens; throws
  // std::runtime_error when it does not come up.
  explicit StandInBackend(BackendCa ca = BackendCa::shared);
  ~StandInBackend();
  StandInBackend(const StandInBackend&) = delete;
  StandInBackend& operator=(const StandInBackend&) = delete;

  // "https://localhost:PORT", no trailing slash.
  std::string base_url() const;
  // The same routes over plain HTTP: "http://127.0.0.1:PORT".
  std::string http_base_url() const;
  // The CA that issued the server's certificate.
  std::filesystem::path ca_file() const { return ca_dir_ / "ca.pem"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Replaces the scripted answers ({"routes": {...}}, see backend.py); every
  // route starts again from its first answer.
  void set_script(const nlohmann::json& script);
  // Puts a file in the backend's directory, for answers with "file".
  void put_file(const std::string& name, std::string_view content);
  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  void shut_down();

  TempDir dir_;
  std::filesystem::path ca_dir_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // closing it stops the server
  int https_port_ = 0;
  int http_port_ = 0;
};

}  // namespace qor::test
