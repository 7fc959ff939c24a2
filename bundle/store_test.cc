#include <gtest/gtest.h>

#include <memory>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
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
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function; a failed open
  // is recorded as a test failure and the reader is still returned.
  EXPECT_TRUE(reader->open_memory(test::write_package(key, mods), key));
  return reader;
}

std::string read(BundleStore& store, std::string_view mod, std::string_view path) {
  std::lock_guard lock(store.mutex);
  Reader* reader = store.find_reader(mod);
  Bytes out;
  // One answer covers both an unknown mod and a failed read.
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
  // The first package lists "shared" twice, so the read below must give "first", not "x" from the
  // second listing and not "second" from the next package.
  readers.push_back(open_package({{"a", {{"f", "a1"}}}, {"shared", {{"f", "first"}}}, {"shared", {{"f", "x"}}}}));
  readers.push_back(open_package({{"shared", {{"f", "second"}}}, {"b", {{"f", "b2"}}}}));
  // Raw pointers are taken before the move; the store then owns these same objects, so they can be
  // compared with find_reader() results.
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
  // A moved-from vector is in a valid but unspecified state, so it is cleared before reuse.
  readers.clear();
  readers.push_back(open_package({{"new", {{"f", "2"}}}}));
  store.replace_readers(std::move(readers));
  EXPECT_EQ(read(store, "old", "f"), "<none>");
  EXPECT_EQ(read(store, "new", "f"), "2");
  // An empty set also empties the id map, so the lookup below finds nothing.
  store.replace_readers({});
  std::lock_guard lock(store.mutex);
  EXPECT_TRUE(store.readers().empty());
  EXPECT_EQ(store.find_reader("new"), nullptr);
}

// Requests hold the mutex shared: lookups and decryption of many requests run
// at the same time. Every thread here waits, still holding the lock, until
// all of them hold it; an exclusive lock would keep them from meeting.
TEST(BundleStore, ReadsRunSideBySide) {
  BundleStore store;
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<TestMod> mods;
  for (int m = 0; m < 8; ++m) {
    const std::string id = "m" + std::to_string(m);
    // Each mod's file differs in both letter and length, so a read served from the wrong mod fails
    // the comparison: m2 holds 1002 'c' bytes.
    mods.push_back({id, {{"f", std::string(1000 + static_cast<std::size_t>(m), static_cast<char>('a' + m))}}});
  }
  readers.push_back(open_package(mods));
  store.replace_readers(std::move(readers));
  constexpr int THREADS = 8;
  std::mutex meeting_mutex;
  std::condition_variable all_in;
  int inside = 0;
  std::atomic<int> wrong{0};
  std::atomic<int> met{0};
  {
    // jthreads join when this scope ends, so the counters are final before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        const std::string id = "m" + std::to_string(t);
        // Held for all the rounds and through the meeting below, so every thread is still inside
        // the store lock while it waits for the others.
        std::shared_lock lock(store.mutex);
        for (int round = 0; round < 50; ++round) {
          Bytes out;
          Reader* reader = store.find_reader(id);
          if (reader == nullptr || !reader->read_entry_by_path(id, "f", out) ||
              as_text(out) != std::string(1000 + static_cast<std::size_t>(t), static_cast<char>('a' + t))) {
            ++wrong;
          }
        }
        std::unique_lock meeting(meeting_mutex);
        ++inside;
        all_in.notify_all();
        // With an exclusive store lock only one thread could be inside, so `inside` never reaches
        // THREADS; the timeout ends the wait and `met` stays short instead of the test hanging.
        if (all_in.wait_for(meeting, std::chrono::seconds(10), [&] { return inside == THREADS; })) ++met;
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(met.load(), THREADS) << "the readers did not hold the lock at the same time";
}

// replace_readers takes the mutex: while a request holds it, the swap waits.
TEST(BundleStore, ReplaceWaitsForTheMutex) {
  BundleStore store;
  std::vector<std::unique_ptr<Reader>> readers;
  readers.push_back(open_package({{"m", {{"f", "1"}}}}));
  // The test thread acts as a request holding the mutex exclusively, so the swapper blocks inside
  // replace_readers().
  std::unique_lock request(store.mutex);
  std::thread swapper([&] { store.replace_readers(std::move(readers)); });
  // The lookup runs under the test thread's own lock, so the swap cannot have happened yet.
  EXPECT_EQ(store.find_reader("m"), nullptr);  // still the old (empty) set under our lock
  request.unlock();
  swapper.join();
  // After the join the new set is installed and visible.
  EXPECT_EQ(read(store, "m", "f"), "1");
}

}  // namespace
}  // namespace qor::bundle
