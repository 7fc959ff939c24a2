#include "bench/figures.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <latch>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/handle_frame.h"
#include "bench/bare_openssl.h"
#include "bench/packages.h"
#include "bench/socket_requests.h"
#include "bundle/blob.h"
#include "bundle/format.h"
#include "bundle/store.h"
#include "ipc/frame.h"
#include "ipc/message_type.h"
#include "ipc/pipe_server.h"
#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace qor::bench {

namespace {

using ipc::MessageType;

// Every thread created afterwards inherits the mask, the connections' threads
// of the server too: client and server share one CPU, so each reply costs no
// cross-CPU wake-up.
void pin_to_one_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("bench: sched_setaffinity");
}

// Pins the calling thread to the `turn`-th CPU (in turn) of those the
// process may use. Client threads in a tight request loop do nothing that
// would spread them: the kernel wakes each peer of a socket on the CPU of the
// thread that woke it, and left alone it stacks every client and its server
// thread on one CPU (two bare socket ping-pong pairs used 0.95 CPUs of two on
// this machine). A game's loading threads, busy between requests, are spread
// over the cores; so are these. A server thread then runs where its client
// wakes it.
void pin_to_cpu_in_turn(int turn) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  for (int cpu = 0, seen = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed) || seen++ != turn % count) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("bench: sched_setaffinity");
    return;
  }
}

// Gives every thread of the process the CPUs of `cpus`; threads started later
// inherit them from the thread that starts them.
void set_process_cpus(const cpu_set_t& cpus) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t thread_id = static_cast<pid_t>(std::stol(task.path().filename().string()));
    // A thread may end between the listing and the call.
    if (sched_setaffinity(thread_id, sizeof cpus, &cpus) != 0 && errno != ESRCH) {
      std::perror("bench: sched_setaffinity");
    }
  }
}

// `run()` with the whole process on its first CPU. A client alone is
// fastest when its server thread shares its CPU (no request wakes another
// CPU), and the kernel does not always place them so: a client alone
// measured 15 µs or 40-58 µs a round trip depending on where its server
// thread happened to run. Its references are taken in the fast placement.
template <class Run>
auto on_one_cpu(Run run) {
  cpu_set_t all;
  sched_getaffinity(0, sizeof all, &all);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  set_process_cpus(one);
  auto result = run();
  set_process_cpus(all);
  return result;
}

// The program's socket server answering from the package store.
class ServedStore {
 public:
  ServedStore() : server_({"qor-bench-" + std::to_string(::getpid()), handle_frame}) {
    if (!server_.start()) std::fprintf(stderr, "bench: the socket server did not start\n");
    fd_ = connect_to(socket_path());
  }
  ~ServedStore() {
    ::close(fd_);
    server_.stop();
  }
  // Writes `package` to a file of its own and syncs it, so that no
  // write-back runs while requests are timed.
  std::filesystem::path keep(const Bytes& package) {
    const std::filesystem::path file = dir_ / ("package" + std::to_string(++kept_));
    test::write_file(file, as_text(package));
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ::fsync(fd.get());
    return file;
  }

  // Serves the package in `file` as the program does: from the file.
  void serve(const std::filesystem::path& file) {
    std::vector<std::unique_ptr<bundle::Reader>> readers;
    readers.push_back(std::make_unique<bundle::Reader>());
    if (!readers.back()->open(file, session_key())) std::fprintf(stderr, "bench: the package does not open\n");
    bundle::BundleStore::instance().replace_readers(std::move(readers));
  }
  int fd() const { return fd_; }
  std::string socket_path() const { return ipc::native_pipe_path("qor-bench-" + std::to_string(::getpid())); }

 private:
  test::TempDir dir_{std::filesystem::path("/var/tmp")};
  int kept_ = 0;
  ipc::PipeServer server_;
  int fd_ = -1;
};

// A bare socket peer that answers every frame with the same prepared reply
// in one write.
class RawEcho {
 public:
  explicit RawEcho(Bytes reply) : reply_(std::move(reply)) {
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    fd_ = pair[0];
    peer_ = pair[1];
    thread_ = std::thread([this] {
      Bytes request;
      while (read_frame(peer_, request) && write_all(peer_, reply_)) {
      }
    });
  }
  ~RawEcho() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::close(peer_);
  }
  int fd() const { return fd_; }

 private:
  Bytes reply_;
  int fd_ = -1;
  int peer_ = -1;
  std::thread thread_;
};

Figure entry_figure(int runs, ServedStore& served, std::size_t size, const std::string& label, int count) {
  const std::string path = "org/bench/sizes/C" + std::to_string(size) + ".class";
  std::vector<Bytes> requests{entry_request("sizes", path)};
  Bytes reply_frame;
  ipc::encode_frame(static_cast<std::uint8_t>(MessageType::resp_entry), 0, Bytes(size, 1), reply_frame);
  RawEcho echo(reply_frame);
  // The blob of the entry, for the bare decryption.
  Bytes blob;
  bundle::seal_entry(derived_keys(), path, Bytes(size, 1), blob);
  Bytes plain(size);
  Figure figure{"serving a " + label + " entry over the socket",
                "raw Unix-socket round trip of the same frames + one bare OpenSSL AES-256-GCM decryption", 0, 0,
                1.3, ""};
  Bytes reply;
  const auto program = [&] { return round_trips(served.fd(), requests, count, reply); };
  const auto reference = [&] {
    const double trip = round_trips(echo.fd(), requests, count, reply);
    const double decrypt = seconds_of([&] {
                             for (int i = 0; i < count; ++i) {
                               bare_gcm_open(derived_keys().aes_key, blob, as_bytes(path), plain);
                             }
                           }) / count;
    return trip + decrypt;
  };
  measure_side_by_side(runs, program, reference, figure);
  if (reply.size() != ipc::HEADER_SIZE + size) figure.note = "wrong reply size";
  return figure;
}

BenchMod sizes_mod() {
  BenchMod mod{"sizes", {}, {}};
  for (const std::size_t size : {std::size_t{1024}, std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
    mod.paths.push_back("org/bench/sizes/C" + std::to_string(size) + ".class");
    mod.sizes.push_back(size);
  }
  return mod;
}

// The same 100 requests for 1 KiB entries: in the large package each one
// names a different mod.
Figure lookup_figure(int runs, ServedStore& served) {
  std::vector<BenchMod> large;
  for (int m = 0; m < 500; ++m) large.push_back(uniform_mod("m" + std::to_string(m), 100, 1024));
  const std::filesystem::path large_package = served.keep(write_package(large));
  const std::filesystem::path small_package = served.keep(write_package({uniform_mod("m0", 100, 1024)}));
  std::vector<Bytes> small_requests;
  std::vector<Bytes> large_requests;
  for (int i = 0; i < 100; ++i) {
    const std::string path = "org/bench/m0/C" + std::to_string(i) + ".class";
    small_requests.push_back(entry_request("m0", path));
    const std::string mod = "m" + std::to_string(i * 5);
    large_requests.push_back(entry_request(mod, "org/bench/" + mod + "/C" + std::to_string(i) + ".class"));
  }
  Figure figure{"serving from 50,000 entries in 500 mods (1 KiB entries)",
                "the same requests to a package of 100 entries", 0, 0, 1.10, ""};
  constexpr int COUNT = 2000;
  Bytes reply;
  const auto measure = [&](const std::filesystem::path& package, const std::vector<Bytes>& requests) {
    served.serve(package);
    return round_trips(served.fd(), requests, COUNT, reply);
  };
  measure_side_by_side(runs, [&] { return measure(large_package, large_requests); },
                       [&] { return measure(small_package, small_requests); }, figure);
  if (reply.size() != ipc::HEADER_SIZE + 1024) figure.note = "wrong reply size";
  return figure;
}

// One client's round trips of the same request, each timed.
std::vector<double> timed_round_trips(int fd, const Bytes& request, int count, Bytes& reply) {
  std::vector<double> seconds;
  seconds.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    write_all(fd, request);
    read_frame(fd, reply);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  return seconds;
}

struct ClientsRun {
  double seconds = 0;  // from the common start to the last client's last reply
  std::vector<std::vector<double>> round_trips;  // per client
  bool replies_right = true;  // every client's last reply had the expected size
};

// One client per descriptor, all at once, each sending `count` requests for
// a 1 KiB entry.
ClientsRun run_clients(const std::vector<int>& fds, int count) {
  const Bytes request = entry_request("sizes", "org/bench/sizes/C1024.class");
  const int clients = static_cast<int>(fds.size());
  ClientsRun run;
  run.round_trips.resize(fds.size());
  std::latch ready(clients);
  std::latch start_line(1);
  std::atomic<int> wrong{0};
  Clock::time_point start;
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        pin_to_cpu_in_turn(c);
        const auto slot = static_cast<std::size_t>(c);
        Bytes reply;
        ready.count_down();
        start_line.wait();
        run.round_trips[slot] = timed_round_trips(fds[slot], request, count, reply);
        if (reply.size() != ipc::HEADER_SIZE + 1024) ++wrong;
      });
    }
    ready.wait();
    start = Clock::now();
    start_line.count_down();
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.replies_right = wrong.load() == 0;
  return run;
}

// `clients` clients of the program's server, each on a connection of its own.
ClientsRun served_run(const std::string& socket_path, int clients, int count) {
  std::vector<int> fds;
  for (int c = 0; c < clients; ++c) fds.push_back(connect_to(socket_path));
  ClientsRun run = run_clients(fds, count);
  for (const int fd : fds) ::close(fd);
  return run;
}

// Connections held open across runs, as a loader's pool holds them: clients
// of the program's server and, beside them, of bare socket peers that answer
// every request with a prepared 1 KiB entry, each peer on its own thread
// (what the machine allows any server that gives each connection a thread).
// Connections opened afresh for every run got server threads that the kernel
// kept off their clients' CPUs: see docs/performance-history.md.
class ClientPool {
 public:
  ClientPool(const std::string& socket_path, int size) {
    Bytes reply;
    ipc::encode_frame(static_cast<std::uint8_t>(MessageType::resp_entry), 0, Bytes(1024, 1), reply);
    for (int c = 0; c < size; ++c) {
      served_.push_back(connect_to(socket_path));
      bare_.push_back(peers_.emplace_back(std::make_unique<RawEcho>(reply))->fd());
    }
  }
  ~ClientPool() {
    for (const int fd : served_) ::close(fd);
  }
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  ClientsRun served_run(int clients, int count) const { return run_clients(first(served_, clients), count); }
  ClientsRun bare_run(int clients, int count) const { return run_clients(first(bare_, clients), count); }

 private:
  static std::vector<int> first(const std::vector<int>& fds, int count) {
    return std::vector<int>(fds.begin(), fds.begin() + count);
  }

  std::vector<int> served_;
  std::vector<std::unique_ptr<RawEcho>> peers_;
  std::vector<int> bare_;
};

// The median round trip of the client whose median is the largest.
double slowest_median(const ClientsRun& run) {
  double slowest = 0;
  for (const auto& round_trips : run.round_trips) slowest = std::max(slowest, median(round_trips));
  return slowest;
}

double time_per_request(const ClientsRun& run) {
  std::size_t requests = 0;
  for (const auto& round_trips : run.round_trips) requests += round_trips.size();
  return run.seconds / static_cast<double>(requests);
}

// `clients` clients at once (program) against one client alone in its fastest
// placement (reference, on_one_cpu), side by side, 40,000 requests in all
// either way; `measure` takes the figure from each run. The same ratio for
// bare socket peers, measured in the same runs, goes into the note.
void measure_clients(int runs, const ClientPool& pool, int clients, double (*measure)(const ClientsRun&),
                     Figure& figure) {
  constexpr int TOTAL = 40000;
  bool right = true;
  std::vector<double> bare_ratios;
  const auto served = [&](int how_many) {
    const ClientsRun run = pool.served_run(how_many, TOTAL / how_many);
    right = right && run.replies_right;
    return measure(run);
  };
  const auto program = [&] {
    const double alone = measure(on_one_cpu([&] { return pool.bare_run(1, TOTAL); }));
    bare_ratios.push_back(measure(pool.bare_run(clients, TOTAL / clients)) / alone);
    return served(clients);
  };
  measure_side_by_side(runs, program, [&] { return on_one_cpu([&] { return served(1); }); }, figure);
  char note[64];
  std::snprintf(note, sizeof note, "bare socket peers: %.2f×", median(bare_ratios));
  figure.note = right ? note : "wrong reply size";
}

// As time per request of all clients together: a ratio of 1 / 1.7 is 1.7
// times the throughput of one client.
Figure throughput_figure(int runs, const ClientPool& pool, int clients) {
  Figure figure{"1 KiB entries, " + std::to_string(clients) + " clients at once: time per request, all together",
                "one client alone, its server thread on its CPU", 0, 0, 1 / 1.7, ""};
  measure_clients(runs, pool, clients, time_per_request, figure);
  return figure;
}

Figure latency_figure(int runs, const ClientPool& pool) {
  Figure figure{"1 KiB entries, 8 clients at once: the slowest client's median round trip",
                "the median round trip of one client alone, its server thread on its CPU", 0, 0, 3, ""};
  measure_clients(runs, pool, 8, slowest_median, figure);
  return figure;
}

// A client that fetches 1 MiB entries over and over on its own connection
// while it lives, as the second client of pin_to_cpu_in_turn().
class LargeFetcher {
 public:
  explicit LargeFetcher(const std::string& socket_path) : fd_(connect_to(socket_path)) {
    thread_ = std::jthread([this](const std::stop_token& stop) {
      pin_to_cpu_in_turn(1);
      const Bytes request = entry_request("sizes", "org/bench/sizes/C1048576.class");
      Bytes reply;
      while (!stop.stop_requested() && write_all(fd_, request) && read_frame(fd_, reply)) {
        fetched_.fetch_add(1);
        fetched_.notify_all();
      }
      fetched_.store(-1);  // failed: nobody waits for it any more
      fetched_.notify_all();
    });
    fetched_.wait(0);  // fetching from here on
  }
  ~LargeFetcher() {
    thread_ = {};
    ::close(fd_);
  }
  LargeFetcher(const LargeFetcher&) = delete;
  LargeFetcher& operator=(const LargeFetcher&) = delete;

 private:
  int fd_;
  std::atomic<int> fetched_{0};
  std::jthread thread_;
};

Figure beside_large_figure(int runs, const std::string& socket_path) {
  constexpr int REQUESTS = 2000;
  Figure figure{"1 KiB entries beside a client fetching 1 MiB entries: median round trip",
                "the same client's median round trip alone, its server thread on its CPU", 0, 0, 3, ""};
  bool right = true;
  const auto small_median = [&] {
    const ClientsRun run = served_run(socket_path, 1, REQUESTS);
    right = right && run.replies_right;
    return slowest_median(run);
  };
  measure_side_by_side(
      runs,
      [&] {
        const LargeFetcher large(socket_path);
        return small_median();
      },
      [&] { return on_one_cpu(small_median); }, figure);
  if (!right) figure.note = "wrong reply size";
  return figure;
}

}  // namespace

void serve_figures(int runs, std::vector<Figure>& figures) {
  const Bytes package = write_package({sizes_mod()});
  {
    // Several clients at once, the server on every CPU the process may use.
    // Each of these runs takes a fraction of a second, and the share of the
    // two CPUs that the host leaves this machine swings from one to the
    // next: five times the runs.
    ServedStore served;
    served.serve(served.keep(package));
    const int client_runs = 5 * runs;
    const ClientPool pool(served.socket_path(), 8);
    for (const int clients : {2, 4, 8}) {
      figures.push_back(throughput_figure(client_runs, pool, clients));
      progress(figures.back());
    }
    figures.push_back(latency_figure(client_runs, pool));
    progress(figures.back());
    figures.push_back(beside_large_figure(client_runs, served.socket_path()));
    progress(figures.back());
  }
  // One client: client and every thread of the server, started afresh, on
  // one CPU, which spares each reply a wake-up across CPUs.
  pin_to_one_cpu();
  ServedStore served;
  served.serve(served.keep(package));
  figures.push_back(entry_figure(runs, served, 1024, "1 KiB", 5000));
  progress(figures.back());
  figures.push_back(entry_figure(runs, served, 64 * 1024, "64 KiB", 1000));
  progress(figures.back());
  figures.push_back(entry_figure(runs, served, 1024 * 1024, "1 MiB", 100));
  progress(figures.back());
  figures.push_back(lookup_figure(runs, served));
  progress(figures.back());
}

}  // namespace qor::bench
