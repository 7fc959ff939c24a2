#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bundle/store.h"
#include "bundle/test_package.h"

namespace qor::bundle {
namespace {

using test::TestMod;

std::unique_ptr<Reader> open_package(const std::vector<TestMod>& mods) {
  const auto key = test::session_key();
  auto reader = std::make_unique<Reader>();
  EXPECT_TRUE(reader->open_memory(test::write_package(key, mods), key));
  return reader;
}

std::string read(BundleStore& store, std::string_view mod, std::string_view path) {
  std::lock_guard lock(store.mutex);
  Reader* reader = store.find_reader(mod);
  Bytes out;
  if (reader == nullptr || !reader->read_entry_by_path(mod, path, out)) return "<none>";
  return std::string(as_text(out));
}

TEST(BundleStore, InstanceIsOneStoreThatStartsEmpty) {
  BundleStore& store = BundleStore::instance();
  EXPECT_EQ(&store, &BundleStore::instance());
  std::lock_guard lock(store.mutex);
  EXPECT_TRUE(store.readers().empty());
  EXPECT_EQ(store.find_reader("anything"), nullptr);
}

TEST(BundleStore, FirstReaderAndFirstModWin) {
  BundleStore store;
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(open_package({{"a", {{"f", "a1"}}}, {"shared", {{"f", "first"}}}, {"shared", {{"f", "x"}}}}));
  readers.push_back(open_package({{"shared", {{"f", "second"}}}, {"b", {{"f", "b2"}}}}));
  Reader* first = readers[0].get();
  Reader* second = readers[1].get();
  store.replace_readers(std::move(readers));
  {
    std::lock_guard lock(store.mutex);
    EXPECT_EQ(store.find_reader("a"), first);
    EXPECT_EQ(store.find_reader("shared"), first);
    EXPECT_EQ(store.find_reader("b"), second);
    EXPECT_EQ(store.find_reader("c"), nullptr);
    ASSERT_EQ(store.readers().size(), 2u);
    EXPECT_EQ(store.readers()[1].get(), second);
  }
  EXPECT_EQ(read(store, "shared", "f"), "first");
  EXPECT_EQ(read(store, "b", "f"), "b2");
}

TEST(BundleStore, ReplacingDropsThePreviousSet) {
  BundleStore store;
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(open_package({{"old", {{"f", "1"}}}}));
  store.replace_readers(std::move(readers));
  readers.clear();
  readers.push_back(open_package({{"new", {{"f", "2"}}}}));
  store.replace_readers(std::move(readers));
  EXPECT_EQ(read(store, "old", "f"), "<none>");
  EXPECT_EQ(read(store, "new", "f"), "2");
  store.replace_readers({});
  std::lock_guard lock(store.mutex);
  EXPECT_TRUE(store.readers().empty());
  EXPECT_EQ(store.find_reader("new"), nullptr);
}

// replace_readers takes the mutex: while a request holds it, the swap waits.
TEST(BundleStore, ReplaceWaitsForTheMutex) {
  BundleStore store;
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(open_package({{"m", {{"f", "1"}}}}));
  std::unique_lock request(store.mutex);
  std::thread swapper([&] { store.replace_readers(std::move(readers)); });
  EXPECT_EQ(store.find_reader("m"), nullptr);  // still the old (empty) set under our lock
  request.unlock();
  swapper.join();
  EXPECT_EQ(read(store, "m", "f"), "1");
}

}  // namespace
}  // namespace qor::bundle
