/*
 * Client side of the socket benchmark, using raw system calls. It builds entry-request frames,
 * connects to a Unix stream socket and times request and reply exchanges. round_trips writes each
 * request with write_all and waits for one reply frame through read_frame. read_frame reads the
 * fixed-size header first, then the payload length that ipc::payload_length takes from it.
 */
#include "bench/socket_requests.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "bench/timing.h"
#include "ipc/frame.h"
#include "ipc/message_type.h"

namespace qor::bench {

namespace {

bool read_exact(int fd, std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    // A zero return means the peer closed before `size` bytes arrived; both that and an error end
    // the read as a failure, with `out` partly filled.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_frame(int fd, Bytes& buffer) {
  buffer.resize(ipc::HEADER_SIZE);
  if (!read_exact(fd, buffer.data(), ipc::HEADER_SIZE)) return false;
  // The header gives the payload length. The buffer grows to header plus payload, and the payload
  // is read in place after the header, so `buffer` ends holding the whole frame.
  const std::uint32_t length = ipc::payload_length(buffer);
  buffer.resize(ipc::HEADER_SIZE + length);
  return read_exact(fd, buffer.data() + ipc::HEADER_SIZE, length);
}

Bytes entry_request(const std::string& mod_id, const std::string& path) {
  // The payload is a two-byte little-endian length of mod_id, then mod_id, then path with no
  // length of its own, so path runs to the payload's end; e.g. mod_id "ab" and path "x" give 02 00
  // 'a' 'b' 'x'.
  Bytes payload{static_cast<std::uint8_t>(mod_id.size()), static_cast<std::uint8_t>(mod_id.size() >> 8)};
  payload.insert(payload.end(), mod_id.begin(), mod_id.end());
  payload.insert(payload.end(), path.begin(), path.end());
  Bytes frame;
  ipc::encode_frame(static_cast<std::uint8_t>(ipc::MessageType::req_entry), 0, payload, frame);
  return frame;
}

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path is copied without its terminator; the zero-initialised address supplies one when the
  // path is shorter than sun_path.
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bench: connect");
    ::close(fd);
    return -1;
  }
  return fd;
}

// Requests are taken by index modulo their number, so `requests` must not be empty; 3 requests and
// count 7 send 0,1,2,0,1,2,0. The total time is divided by count to give seconds per round trip.
double round_trips(int fd, const std::vector<Bytes>& requests, int count, Bytes& reply) {
  return seconds_of([&] {
           for (int i = 0; i < count; ++i) {
             write_all(fd, requests[static_cast<std::size_t>(i) % requests.size()]);
             read_frame(fd, reply);
           }
         }) / count;
}

}  // namespace qor::bench
