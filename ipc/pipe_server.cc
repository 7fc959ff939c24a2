#include "ipc/pipe_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/unique_fd.h"

namespace qor::ipc {

namespace {

using platform::errno_text;
using platform::log_line;
using platform::UniqueFd;

// Payload bytes are read in pieces of at most this size, so that stop() is
// noticed between two.
constexpr std::size_t CHUNK = 1 << 20;
constexpr int BACKLOG = 4;

std::string octal(unsigned value) {
  char digits[16];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value, 8).ptr;
  return std::string(digits, end);
}

bool private_to_us(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The socket's directory must be a real directory that only this user can
// enter; only its last component is created.
bool make_socket_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == 0) {
    log_line("ruta de socket sin directorio propio: " + path);
    return false;
  }
  const std::string dir = path.substr(0, slash);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    log_line("no se pudo crear el directorio del socket " + dir + ": " + errno_text(err));
    return false;
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    const int err = errno;
    log_line("lstat(" + dir + ") falló: " + errno_text(err));
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    log_line("el directorio del socket no es un directorio real (¿symlink?): " + dir);
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    log_line("el directorio del socket no es de este usuario: " + dir);
    return false;
  }
  if ((info.st_mode & 077) != 0) {
    log_line("el directorio del socket es accesible para otros (modo " + octal(info.st_mode & 07777) +
             "): " + dir);
    return false;
  }
  return true;
}

// Fills `out` from the stream. False at end of stream or on a read error.
bool read_exact(int fd, MutableByteView out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// True when a socket file is left over from a run that ended without
// removing it: nobody accepts connections on it any more.
bool nobody_listens(const std::string& path) {
  const UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (!fd.valid() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
         errno == ECONNREFUSED;
}

// Makes room for the socket. Nothing at the path is fine, and a socket of
// this user that nobody listens on is removed. Anything else is left as it
// is and refused with one log line: a file that is not a socket, another
// user's socket, a live server of another instance.
bool clear_stale_socket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) return true;
    log_line("lstat(" + path + ") falló: " + errno_text(err));
    return false;
  }
  if (!S_ISSOCK(info.st_mode)) {
    log_line("ya existe " + path + " y no es un socket: no se toca");
    return false;
  }
  if (info.st_uid != ::geteuid()) {
    log_line("el socket " + path + " es de otro usuario: no se toca");
    return false;
  }
  if (!nobody_listens(path)) {
    log_line("otro proceso ya sirve en " + path + ": no se toca");
    return false;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    log_line("no se pudo borrar el socket abandonado " + path + ": " + errno_text(err));
    return false;
  }
  return true;
}

bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace

std::string native_pipe_path(std::string_view pipe_name) {
  if (pipe_name.find('/') != std::string_view::npos) return std::string(pipe_name);
  return "/tmp/" + std::string(pipe_name) + ".sock";
}

struct PipeServer::Impl {
  explicit Impl(Options server_options) : options(std::move(server_options)) {}
  ~Impl() { stop(); }

  bool start();
  void stop();
  bool listen_on(const std::string& socket_path);
  void accept_loop();
  void handle_connection(int fd);
  bool receive_frame(int fd, Frame& frame);
  void serve_frames(ConnectionImpl& connection, int fd);
  int watch(int fd);
  void unwatch();
  void remove_socket_file();

  Options options;
  std::string path;
  std::atomic<bool> running{false};
  std::thread accept_thread;
  UniqueFd listen_fd;
  // The bound socket file, so that stop() leaves alone a socket that a later
  // instance has put at the same path.
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  std::mutex active_mutex;
  // Guarded by active_mutex: the server's own duplicate of the connection
  // being served, which stop() shuts down to wake a blocked read or send.
  UniqueFd active_fd;
};

bool PipeServer::Impl::start() {
  if (running.load()) return false;
  path = native_pipe_path(options.pipe_name);
  if (options.pipe_name.find('/') != std::string::npos && !make_socket_dir(path)) return false;
  if (!clear_stale_socket(path) || !listen_on(path)) return false;
  running.store(true);
  accept_thread = std::thread([this] { accept_loop(); });
  return true;
}

bool PipeServer::Impl::listen_on(const std::string& socket_path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    const int err = errno;
    log_line("socket() falló: " + errno_text(err));
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) {
    log_line("pipe_name muy largo: " + socket_path);
    return false;
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

  const mode_t previous_mask = ::umask(077);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_errno = errno;
  ::umask(previous_mask);
  if (bound != 0) {
    log_line("bind() falló en " + socket_path + ": " + errno_text(bind_errno));
    return false;
  }
  ::chmod(socket_path.c_str(), 0600);
  struct stat info {};
  if (::lstat(socket_path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || !private_to_us(info)) {
    log_line("el socket creado en " + socket_path + " no tiene los permisos esperados — abortando");
    ::unlink(socket_path.c_str());
    return false;
  }
  if (::listen(fd.get(), BACKLOG) != 0) {
    const int err = errno;
    log_line("listen() falló: " + errno_text(err));
    return false;
  }
  socket_dev = info.st_dev;
  socket_ino = info.st_ino;
  listen_fd = std::move(fd);
  return true;
}

void PipeServer::Impl::stop() {
  if (!running.exchange(false)) return;
  {
    std::lock_guard lock(active_mutex);
    if (active_fd.valid()) ::shutdown(active_fd.get(), SHUT_RDWR);
  }
  // Shutting the listener down wakes a blocked accept(). It is closed only
  // after the thread has ended, so accept() never meets a reused number.
  ::shutdown(listen_fd.get(), SHUT_RDWR);
  if (accept_thread.joinable()) accept_thread.join();
  remove_socket_file();
  listen_fd.reset();
}

void PipeServer::Impl::remove_socket_file() {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && info.st_dev == socket_dev && info.st_ino == socket_ino) {
    ::unlink(path.c_str());
  }
}

void PipeServer::Impl::accept_loop() {
  while (running.load()) {
    const int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    const int accept_errno = errno;
    if (!running.load()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (accept_errno != EINTR) log_line("accept() falló: " + errno_text(accept_errno));
      continue;
    }
    if (!peer_is_same_user(fd)) {
      ::close(fd);  // silently: another user learns nothing
      continue;
    }
    handle_connection(fd);
  }
}

// Registers the connection for stop(); -1 when stop() has already begun or no
// duplicate could be made. The server reads through this duplicate, which
// stays valid even after the handler has closed its connection.
int PipeServer::Impl::watch(int fd) {
  std::lock_guard lock(active_mutex);
  if (!running.load()) return -1;
  active_fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!active_fd.valid()) {
    const int err = errno;
    log_line("dup() falló: " + errno_text(err));
  }
  return active_fd.get();
}

void PipeServer::Impl::unwatch() {
  std::lock_guard lock(active_mutex);
  active_fd.reset();
}

// An exception (a throwing handler, or no memory for a frame) ends only the
// connection it happened on.
void PipeServer::Impl::handle_connection(int fd) {
  ConnectionImpl connection(fd);
  const int read_fd = watch(fd);
  if (read_fd < 0) return;
  try {
    serve_frames(connection, read_fd);
  } catch (const std::exception& error) {
    log_line(std::string("conexión cerrada por una excepción: ") + error.what());
  }
  unwatch();
}

// A connection closed by its handler or by a failed send ends at once: the
// requests its peer queued before vanishing are never executed.
void PipeServer::Impl::serve_frames(ConnectionImpl& connection, int fd) {
  while (running.load() && connection.is_open()) {
    Frame request;
    if (!receive_frame(fd, request)) return;  // dropped without a reply
    if (options.handler) options.handler(connection, request);
  }
}

// Reads one frame, never past its end: a client may send its next request
// before reading this reply. The payload is allocated once, at the length
// the header announces, after that length has passed the checks. False ends
// the connection: the stream ended, a read failed, the header is malformed,
// the frame exceeds max_message_bytes or the server is stopping.
bool PipeServer::Impl::receive_frame(int fd, Frame& frame) {
  std::array<std::uint8_t, HEADER_SIZE> header{};
  if (!read_exact(fd, header)) return false;
  ParseResult head = parse(header);
  if (head.status == ParseStatus::Ok) {  // no payload
    frame = std::move(head.frame);
    return true;
  }
  const std::uint64_t length = payload_length(header);
  if (head.status != ParseStatus::NeedMore || HEADER_SIZE + length > options.max_message_bytes) return false;
  frame.type = header[TYPE_OFFSET];
  frame.flags = header[FLAGS_OFFSET];
  frame.payload.resize(length);
  for (std::size_t done = 0; done < length; done += CHUNK) {
    if (!running.load()) return false;
    const std::size_t piece = std::min<std::size_t>(CHUNK, length - done);
    if (!read_exact(fd, MutableByteView(frame.payload).subspan(done, piece))) return false;
  }
  return true;
}

PipeServer::PipeServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
PipeServer::~PipeServer() = default;
bool PipeServer::start() { return impl_->start(); }
void PipeServer::stop() { impl_->stop(); }

}  // namespace qor::ipc
