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

// Payload bytes are read in pieces of at most this size.
constexpr std::size_t CHUNK = 8192;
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

// Reads exactly `count` (at most CHUNK) bytes and appends them to `buffer`.
// False at end of stream or on a read error.
bool append_exact(int fd, std::size_t count, Bytes& buffer) {
  std::array<std::uint8_t, CHUNK> chunk;
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, chunk.data() + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count));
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
  ParseResult receive_frame(int fd, Bytes& buffer);
  void serve_frames(IConnection& connection, int fd);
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
  ::unlink(path.c_str());  // a stale socket from an earlier run, or anything else
  if (!listen_on(path)) return false;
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

void PipeServer::Impl::serve_frames(IConnection& connection, int fd) {
  Bytes buffer;
  buffer.reserve(CHUNK);
  while (running.load()) {
    const ParseResult request = receive_frame(fd, buffer);
    if (request.status != ParseStatus::Ok) return;  // dropped without a reply
    if (options.handler) options.handler(connection, request.frame);
    buffer.clear();
  }
}

// Reads one frame into `buffer`, empty on entry, never past the frame's end:
// a client may send its next request before reading this reply. Any status
// but Ok ends the connection; NeedMore then means the stream ended, a read
// failed, the server is stopping or the frame exceeds max_message_bytes.
ParseResult PipeServer::Impl::receive_frame(int fd, Bytes& buffer) {
  if (!append_exact(fd, HEADER_SIZE, buffer)) return {};
  ParseResult result = parse(buffer);
  while (result.status == ParseStatus::NeedMore) {
    const std::uint64_t total = HEADER_SIZE + payload_length(buffer);
    if (!running.load() || total > options.max_message_bytes) return {};
    const auto missing = static_cast<std::size_t>(std::min<std::uint64_t>(total - buffer.size(), CHUNK));
    if (!append_exact(fd, missing, buffer)) return {};
    result = parse(buffer);
  }
  return result;
}

PipeServer::PipeServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
PipeServer::~PipeServer() = default;
bool PipeServer::start() { return impl_->start(); }
void PipeServer::stop() { impl_->stop(); }

}  // namespace qor::ipc
