#include "bench/figures.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/handle_frame.h"
#include "bench/bare_openssl.h"
#include "bench/packages.h"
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

// Every thread created afterwards inherits the mask: client and server share
// one CPU, so each reply costs no cross-CPU wake-up.
void pin_to_one_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("bench: sched_setaffinity");
}

bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one frame into `buffer`; false when the stream fails.
bool read_frame(int fd, Bytes& buffer) {
  buffer.resize(ipc::HEADER_SIZE);
  if (!read_exact(fd, buffer.data(), ipc::HEADER_SIZE)) return false;
  const std::uint32_t length = ipc::payload_length(buffer);
  buffer.resize(ipc::HEADER_SIZE + length);
  return read_exact(fd, buffer.data() + ipc::HEADER_SIZE, length);
}

Bytes entry_request(const std::string& mod_id, const std::string& path) {
  Bytes payload{static_cast<std::uint8_t>(mod_id.size()), static_cast<std::uint8_t>(mod_id.size() >> 8)};
  payload.insert(payload.end(), mod_id.begin(), mod_id.end());
  payload.insert(payload.end(), path.begin(), path.end());
  Bytes frame;
  ipc::encode_frame(static_cast<std::uint8_t>(MessageType::ReqEntry), 0, payload, frame);
  return frame;
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bench: connect");
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends each request in turn and reads its reply; the seconds per request.
double round_trips(int fd, const std::vector<Bytes>& requests, int count, Bytes& reply) {
  return seconds_of([&] {
           for (int i = 0; i < count; ++i) {
             write_all(fd, requests[static_cast<std::size_t>(i) % requests.size()]);
             read_frame(fd, reply);
           }
         }) / count;
}

// The program's socket server answering from the package store.
class ServedStore {
 public:
  ServedStore() : server_({"qor-bench-" + std::to_string(::getpid()), handle_frame}) {
    if (!server_.start()) std::fprintf(stderr, "bench: the socket server did not start\n");
    fd_ = connect_to(ipc::native_pipe_path("qor-bench-" + std::to_string(::getpid())));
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
  ipc::encode_frame(static_cast<std::uint8_t>(MessageType::RespEntry), 0, Bytes(size, 1), reply_frame);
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

}  // namespace

void serve_figures(int runs, std::vector<Figure>& figures) {
  pin_to_one_cpu();
  ServedStore served;
  served.serve(served.keep(write_package({sizes_mod()})));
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
