// Links the way a release does (static libstdc++ and libgcc, the glibc
// floor's functions in place of glibc's newer ones) and exercises what
// depends on them: exceptions thrown, caught and carried across threads,
// which walk the unwinder through _dl_find_object, and std::random_device.
// Prints one line and exits 0 when everything held.
#include <cstdio>
#include <future>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void throw_from_depth(int depth) {
  if (depth == 0) throw std::runtime_error("depth reached");
  throw_from_depth(depth - 1);
}

// Throws and catches many times on this thread; true when every one was caught.
bool catch_on_this_thread(int rounds) {
  int caught = 0;
  for (int round = 0; round < rounds; ++round) {
    try {
      throw_from_depth(round % 16);
    } catch (const std::runtime_error&) {
      ++caught;
    }
  }
  return caught == rounds;
}

bool exceptions_hold() {
  std::vector<std::future<bool>> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.push_back(std::async(std::launch::async, catch_on_this_thread, 2000));
  }
  bool all = true;
  for (auto& thread : threads) all = thread.get() && all;
  // An exception thrown on one thread and rethrown on another.
  auto failing = std::async(std::launch::async, [] { throw_from_depth(3); });
  try {
    failing.get();
    return false;
  } catch (const std::runtime_error& error) {
    return all && std::string(error.what()) == "depth reached";
  }
}

bool random_device_holds() {
  std::random_device device;
  std::set<unsigned> values;
  for (int draw = 0; draw < 64; ++draw) values.insert(device());
  return values.size() > 60;
}

}  // namespace

int main() {
  const bool exceptions = exceptions_hold();
  const bool random = random_device_holds();
  std::printf("exceptions across threads: %s, random device: %s\n", exceptions ? "ok" : "FAILED",
              random ? "ok" : "FAILED");
  return exceptions && random ? 0 : 1;
}
