#include "bench/figures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bare_openssl.h"
#include "bench/packages.h"
#include "bench/sidecar_runs.h"
#include "crypto/hash.h"
#include "tests/support/test_support.h"

namespace qor::bench {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t ENTRY_SIZE = 64 * 1024;
constexpr std::size_t PIECE = 1024 * 1024;  // the reference's reads, as large as the program's

// Reads the file once, a piece at a time, through one bare HMAC pass; false
// when it cannot be read.
bool read_and_mac(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  BareHmacStream mac(derived_keys().hmac_key);
  std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[PIECE]);
  ssize_t n = 0;
  while ((n = ::read(fd, piece.get(), PIECE)) > 0) mac.update(ByteView(piece.get(), static_cast<std::size_t>(n)));
  ::close(fd);
  crypto::Digest digest{};
  mac.finish(digest);
  return n == 0;
}

// One start of `start`, in seconds; a failure is noted in `figure`.
double timed_start(CachedStart& start, Figure& figure) {
  const double seconds = start.start();
  if (seconds < 0) figure.note = "a start failed";
  return seconds;
}

// Reading `start`'s cached file through one MAC pass, in seconds; a failure
// is noted in `figure`.
double timed_read_and_mac(const CachedStart& start, Figure& figure) {
  return seconds_of([&] {
    if (!read_and_mac(start.cached())) figure.note = "the cached file cannot be read";
  });
}

Figure package_size_figure(int runs, CachedStart& big, CachedStart& small) {
  Figure figure{"\"--full\" from the cache: a 256 MiB package's start minus a 64 KiB package's",
                "reading the 256 MiB file + one bare OpenSSL HMAC-SHA-256 pass", 0, 0, 1.5, ""};
  measure_side_by_side(
      runs, [&] { return timed_start(big, figure) - timed_start(small, figure); },
      [&] { return timed_read_and_mac(big, figure); }, figure);
  return figure;
}

// The whole start, sign-in included, against what the package alone costs.
Figure whole_start_figure(int runs, CachedStart& huge) {
  Figure figure{"\"--full\" from the cache with a 1 GiB package, start to ready line (sign-in included)",
                "reading the 1 GiB file + one bare OpenSSL HMAC-SHA-256 pass", 0, 0, 1.3, ""};
  measure_side_by_side(
      runs, [&] { return timed_start(huge, figure); }, [&] { return timed_read_and_mac(huge, figure); }, figure);
  return figure;
}

Figure fixed_cost_figure(int runs, CachedStart& small) {
  Figure figure{"\"--full\" from the cache with a 64 KiB package, start to ready line",
                "one curl POST to the same stand-in backend (process start, TLS, one request)", 0, 0, 1.5, ""};
  const auto reference = [&] {
    const double seconds = small.curl_post();
    if (seconds < 0) figure.note = "curl failed";
    return seconds;
  };
  measure_side_by_side(runs, [&] { return timed_start(small, figure); }, reference, figure);
  return figure;
}

}  // namespace

void start_figures(int runs, std::vector<Figure>& figures) {
  const test::TempDir home(fs::path("/var/tmp"));
  CachedStart huge("huge", {uniform_mod("huge", 16384, ENTRY_SIZE)}, home.path());
  CachedStart big("big", {uniform_mod("big", 4096, ENTRY_SIZE)}, home.path());
  CachedStart small("small", {uniform_mod("small", 1, ENTRY_SIZE)}, home.path());
  // The first starts download and cache the packages.
  for (CachedStart* start : {&huge, &big, &small}) {
    if (start->start() < 0 || !fs::exists(start->cached())) {
      std::fprintf(stderr, "bench: \"--full\" did not cache its package; see %s\n",
                   (home.path() / "stderr.txt").c_str());
    }
  }
  figures.push_back(whole_start_figure(runs, huge));
  progress(figures.back());
  figures.push_back(package_size_figure(runs, big, small));
  progress(figures.back());
  figures.push_back(fixed_cost_figure(runs, small));
  progress(figures.back());
}

}  // namespace qor::bench
