/*
 * Measures a release binary against the development build (QOR_BINARY_PATH) on the same cached
 * package of about 256 MiB. The figures are how long a --full start takes to print its ready line,
 * and how long socket round trips for 1 KiB and 1 MiB entries take. CachedStart supplies the
 * backend, home and package, and the first start fills the cache. The start figure runs on all
 * allowed CPUs; the two entry figures run with the process pinned to one CPU, and the saved mask
 * is restored afterwards.
 */
#include "bench/figures.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/packages.h"
#include "bench/sidecar_runs.h"
#include "bench/socket_requests.h"
#include "ipc/frame.h"
#include "tests/support/test_support.h"

namespace qor::bench {

namespace {

constexpr std::size_t SMALL = 1024;
constexpr std::size_t LARGE = 1024 * 1024;

// 1,024 entries of 1 KiB and 255 of 1 MiB: a package of about 256 MiB.
std::vector<BenchMod> release_mods() {
  return {uniform_mod("small", 1024, SMALL), uniform_mod("large", 255, LARGE)};
}

// The same requests to a sidecar of `binary`, serving the cached package:
// seconds per request, or a note in `figure` when something failed.
double serve_round_trips(const CachedStart& cached, const std::string& binary, const std::vector<Bytes>& requests,
                         int count, std::size_t entry_size, Figure& figure) {
  // A new sidecar is started for every measured run, and only the round trips are timed, not its
  // start. When it is not ready, no connection is tried and the run counts as 0 seconds.
  const ServingSidecar sidecar(cached, binary);
  const int fd = sidecar.ready() ? connect_to(sidecar.socket_path()) : -1;
  if (fd < 0) {
    figure.note = "a sidecar did not serve";
    return 0;
  }
  Bytes reply;
  const double seconds = round_trips(fd, requests, count, reply);
  ::close(fd);
  // Only the last reply is checked, and it must be a frame header plus one entry of the mod's
  // size.
  if (reply.size() != ipc::HEADER_SIZE + entry_size) figure.note = "wrong reply size";
  return seconds;
}

Figure start_figure(int runs, CachedStart& cached, const std::string& release_binary) {
  Figure figure{"release binary: \"--full\" from the cache with a 256 MiB package, start to ready line",
                "the development build (Release, shared libraries), same cache and backend", 0, 0, 1.1, ""};
  const auto timed = [&](const std::string& binary) {
    const double seconds = cached.start(binary);
    // A negative time marks a failed start, and it still goes to measure_side_by_side with the
    // note set.
    if (seconds < 0) figure.note = "a start failed";
    return seconds;
  };
  measure_side_by_side(
      runs, [&] { return timed(release_binary); }, [&] { return timed(QOR_BINARY_PATH); }, figure);
  return figure;
}

Figure entry_figure(int runs, const CachedStart& cached, const std::string& release_binary, const BenchMod& mod,
                    const std::string& label, int count) {
  std::vector<Bytes> requests;
  // Takes the first 64 paths, or all of them when the mod has fewer.
  for (std::size_t i = 0; i < std::min<std::size_t>(mod.paths.size(), 64); ++i) {
    requests.push_back(entry_request(mod.id, mod.paths[i]));
  }
  Figure figure{"release binary: serving " + label + " entries from \"--full\" over the socket",
                "the development build, same package and requests", 0, 0, 1.1, ""};
  // Every entry of a uniform mod has the same size, so the first one stands for all; the mod must
  // not be empty.
  const std::size_t size = mod.sizes.front();
  measure_side_by_side(
      runs, [&] { return serve_round_trips(cached, release_binary, requests, count, size, figure); },
      [&] { return serve_round_trips(cached, QOR_BINARY_PATH, requests, count, size, figure); }, figure);
  return figure;
}

// Client and sidecar on one CPU, as the socket figures of one client are:
// a reply then costs no wake-up across CPUs, whichever build answers.
void pin_to_first_allowed_cpu() {
  cpu_set_t allowed;
  ::sched_getaffinity(0, sizeof allowed, &allowed);
  // Pins to the lowest-numbered CPU in the current mask, and leaves the mask alone when no CPU is
  // set.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    return;
  }
}

}  // namespace

void release_figures(int runs, const std::string& release_binary, std::vector<Figure>& figures) {
  const test::TempDir home(std::filesystem::path("/var/tmp"));
  const std::vector<BenchMod> mods = release_mods();
  CachedStart cached("release", mods, home.path());
  // The first start downloads and caches the package.
  if (cached.start() < 0 || !std::filesystem::exists(cached.cached())) {
    // A failed first start is only reported; the figures still run and carry their own notes.
    std::fprintf(stderr, "bench: \"--full\" did not cache its package; see %s\n",
                 (home.path() / "stderr.txt").c_str());
  }
  figures.push_back(start_figure(runs, cached, release_binary));
  progress(figures.back());
  // The mask is saved before pinning so that it can be restored after the socket figures.
  cpu_set_t all;
  ::sched_getaffinity(0, sizeof all, &all);
  pin_to_first_allowed_cpu();
  figures.push_back(entry_figure(runs, cached, release_binary, mods[0], "1 KiB", 5000));
  progress(figures.back());
  figures.push_back(entry_figure(runs, cached, release_binary, mods[1], "1 MiB", 200));
  progress(figures.back());
  ::sched_setaffinity(0, sizeof all, &all);
}

}  // namespace qor::bench
