// Requests of any type and payload answered from a store that serves two
// small packages (a mod id listed in both). Input: the type byte, then the
// payload. The connection keeps the replies in memory.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/handle_frame.h"
#include "bundle/store.h"
#include "bundle/test_package.h"
#include "platform/stop.h"

namespace {

using qor::bundle::test::TestMod;

class RecordingConnection final : public qor::ipc::IConnection {
 public:
  bool send(const qor::ipc::Frame& frame) override {
    replies.push_back(frame);
    return true;
  }
  void close() override {}

  std::vector<qor::ipc::Frame> replies;
};

bool serve_packages() {
  const auto key = qor::bundle::test::session_key(7);
  const std::vector<std::vector<TestMod>> packages = {
      {{"mod-a", {{"a/A.class", "class bytes"}, {"b.txt", ""}, {"a/A.class", "second"}}},
       {"shared", {{"s", "first package"}}}},
      {{"shared", {{"s", "second package"}}}, {"mod-z", {{"z/Z.class", std::string(3000, 'z')}}}},
  };
  std::vector<std::unique_ptr<qor::bundle::Reader>> readers;
  for (const auto& mods : packages) {
    auto& reader = readers.emplace_back(std::make_unique<qor::bundle::Reader>());
    if (!reader->open_memory(qor::bundle::test::write_package(key, mods), key)) return false;
  }
  qor::bundle::BundleStore::instance().replace_readers(std::move(readers));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool served = serve_packages();
  if (!served) std::abort();
  if (size == 0) return 0;
  qor::ipc::Frame request{data[0], 0, qor::Bytes(data + 1, data + size)};
  RecordingConnection connection;
  handle_frame(connection, request);
  if (connection.replies.size() > 1) std::abort();
  qor::platform::clear_stop_for_testing();
  return 0;
}
