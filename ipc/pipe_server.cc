#include "ipc/pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "ipc/request_budget.h"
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
// Room for a burst of clients connecting at once (a loader opening its
// pool), and for those that wait while every connection is taken.
constexpr int BACKLOG = 64;
// While every connection is taken and a client waits, how often the accept
// thread looks for a connection to close.
constexpr std::chrono::milliseconds REVIEW_EVERY{100};

using Clock = std::chrono::steady_clock;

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

// Bytes read from a connection ahead of the frame being parsed, one buffer
// per connection thread. A request's header and small payload usually arrive
// together and are taken in one read(); whatever follows them stays here for
// the next frame. The thread waits for a frame in that read() itself: a
// poll() before it cost one system call a request and, measured, bought
// nothing alone or under contention.
struct ReadAhead {
  std::array<std::uint8_t, 16 * 1024> bytes;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t size() const { return end - begin; }
  const std::uint8_t* data() const { return bytes.data() + begin; }

  // Moves up to `out.size()` held bytes into `out`; returns how many.
  std::size_t take(MutableByteView out) {
    const std::size_t count = std::min(out.size(), size());
    std::memcpy(out.data(), data(), count);
    begin += count;
    return count;
  }

  // Reads until at least `count` (<= bytes.size()) bytes are held. False at
  // end of stream or on a read error.
  bool hold(int fd, std::size_t count) {
    if (size() >= count) return true;
    std::memmove(bytes.data(), data(), size());  // what is left goes to the front
    end = size();
    begin = 0;
    while (end < count) {
      const ssize_t n = ::read(fd, bytes.data() + end, bytes.size() - end);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      end += static_cast<std::size_t>(n);
    }
    return true;
  }
};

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

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One served connection, as its own thread and the accept thread see it.
struct Slot {
  // The server's duplicate of the connection's socket, read through by the
  // connection's thread and shut down by stop() or to make room. It stays
  // open until the slot is destroyed, so it is never a reused number, even
  // after the handler has closed the connection.
  UniqueFd socket;
  // True while the thread waits for its peer: for a frame (or the rest of
  // one) or for a reply to be taken; false while a request is worked on.
  std::atomic<bool> on_peer{true};
  // Clock::now() in nanoseconds when the connection was accepted or last had
  // a request answered.
  std::atomic<std::int64_t> last_answered_ns{now_ns()};
  std::atomic<bool> holds_budget{false};  // a lease of the request budget
  bool ended = false;    // guarded by Impl::slots_mutex: the thread is done with the slot
  bool evicted = false;  // guarded by Impl::slots_mutex
  // Last, so that it is joined before the socket above is closed.
  std::jthread thread;
};

// The connection as a handler sees it: while a reply is being sent, its
// thread waits for the peer to take it.
class WatchedConnection final : public IConnection {
 public:
  WatchedConnection(SocketConnection& connection, Slot& slot) : connection_(connection), slot_(slot) {}

  bool send(const Frame& frame) override {
    slot_.on_peer.store(true);
    const bool sent = connection_.send(frame);
    slot_.on_peer.store(false);
    return sent;
  }
  void close() override { connection_.close(); }

 private:
  SocketConnection& connection_;
  Slot& slot_;
};

// What a connection closed to make room must hold.
enum class Holding { anything, budget };

}  // namespace

std::string native_pipe_path(std::string_view pipe_name) {
  if (pipe_name.find('/') != std::string_view::npos) return std::string(pipe_name);
  return "/tmp/" + std::string(pipe_name) + ".sock";
}

struct PipeServer::Impl {
  explicit Impl(Options server_options)
      : options(std::move(server_options)),
        budget(std::max(options.max_buffered_bytes, options.max_message_bytes)) {}
  ~Impl() { stop(); }

  bool start();
  void stop();
  bool listen_on(const std::string& socket_path);
  void accept_loop();
  bool wait_for_room();
  void reap_ended(std::list<Slot>& ended);
  bool client_waiting() const;
  void evict_longest_waiting(Holding holding);
  void start_connection(UniqueFd fd);
  void serve_connection(Slot& slot, UniqueFd fd);
  void serve_frames(Slot& slot, SocketConnection& connection);
  bool receive_frame(Slot& slot, ReadAhead& ahead, Frame& frame, std::optional<RequestBudget::Lease>& lease);
  bool lease_payload(Slot& slot, std::uint64_t length, std::optional<RequestBudget::Lease>& lease);
  void remove_socket_file();

  Options options;
  std::string path;
  std::atomic<bool> running{false};
  UniqueFd listen_fd;
  // The bound socket file, so that stop() leaves alone a socket that a later
  // instance has put at the same path.
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  RequestBudget budget;
  std::mutex slots_mutex;
  // Notified when a connection's thread is done and when stop() begins.
  std::condition_variable slot_ended;
  std::list<Slot> slots;  // guarded by slots_mutex
  std::jthread accept_thread;
};

bool PipeServer::Impl::start() {
  if (running.load()) return false;
  path = native_pipe_path(options.pipe_name);
  if (options.pipe_name.find('/') != std::string::npos && !make_socket_dir(path)) return false;
  if (!clear_stale_socket(path) || !listen_on(path)) return false;
  running.store(true);
  accept_thread = std::jthread([this] { accept_loop(); });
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

// Wakes every thread at once (a shut-down socket fails every read and send
// on it, now and later), then joins them. The socket file goes as soon as no
// connection can be accepted any more; the connections' threads end after
// at most their handler's current request.
void PipeServer::Impl::stop() {
  if (!running.exchange(false)) return;
  {
    std::lock_guard lock(slots_mutex);
    for (Slot& slot : slots) ::shutdown(slot.socket.get(), SHUT_RDWR);
    slot_ended.notify_all();
  }
  budget.close();
  // Shutting the listener down wakes a blocked accept(). It is closed only
  // after the thread has ended, so accept() never meets a reused number.
  ::shutdown(listen_fd.get(), SHUT_RDWR);
  if (accept_thread.joinable()) accept_thread.join();
  remove_socket_file();
  listen_fd.reset();
  std::list<Slot> ending;  // destroyed last: joins every connection's thread, without the lock they take to end
  {
    std::lock_guard lock(slots_mutex);
    ending.swap(slots);
  }
}

void PipeServer::Impl::remove_socket_file() {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && info.st_dev == socket_dev && info.st_ino == socket_ino) {
    ::unlink(path.c_str());
  }
}

void PipeServer::Impl::accept_loop() {
  while (wait_for_room()) {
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
    start_connection(UniqueFd(fd));
  }
}

// Returns once fewer than MAX_CONNECTIONS are served; false when the server
// stops meanwhile. While the server is full and a client waits in the
// backlog, looks every REVIEW_EVERY for a connection to close.
bool PipeServer::Impl::wait_for_room() {
  std::list<Slot> ended;  // joined after the lock is released
  std::unique_lock lock(slots_mutex);
  for (;;) {
    reap_ended(ended);
    if (!running.load()) return false;
    if (slots.size() < MAX_CONNECTIONS) return true;
    if (client_waiting()) evict_longest_waiting(Holding::anything);
    slot_ended.wait_for(lock, REVIEW_EVERY);
  }
}

// Moves the slots whose thread is done into `ended`. REQUIRES: slots_mutex held.
void PipeServer::Impl::reap_ended(std::list<Slot>& ended) {
  for (auto slot = slots.begin(); slot != slots.end();) {
    const auto next = std::next(slot);
    if (slot->ended) ended.splice(ended.end(), slots, slot);
    slot = next;
  }
}

bool PipeServer::Impl::client_waiting() const {
  pollfd listener{listen_fd.get(), POLLIN, 0};
  return ::poll(&listener, 1, 0) > 0 && (listener.revents & POLLIN) != 0;
}

// Closes the connection that has gone longest without a request answered,
// among those waiting for their peer (and, for Holding::budget, holding a
// lease), once that has lasted EVICT_AFTER. Its thread ends at its next
// read or send. REQUIRES: slots_mutex held.
void PipeServer::Impl::evict_longest_waiting(Holding holding) {
  Slot* longest = nullptr;
  for (Slot& slot : slots) {
    if (slot.ended || slot.evicted || !slot.on_peer.load()) continue;
    if (holding == Holding::budget && !slot.holds_budget.load()) continue;
    if (longest == nullptr || slot.last_answered_ns.load() < longest->last_answered_ns.load()) longest = &slot;
  }
  const std::int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(EVICT_AFTER).count();
  if (longest == nullptr || now_ns() - longest->last_answered_ns.load() < limit) return;
  longest->evicted = true;
  ::shutdown(longest->socket.get(), SHUT_RDWR);
  log_line(holding == Holding::anything
               ? "servidor lleno (" + std::to_string(MAX_CONNECTIONS) +
                     " conexiones): se cierra la que lleva más tiempo sin pedir nada"
               : std::string("memoria para peticiones agotada: se cierra la conexión que la retiene sin avanzar"));
}

void PipeServer::Impl::start_connection(UniqueFd fd) {
  UniqueFd watched(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!watched.valid()) {
    const int err = errno;
    log_line("dup() falló: " + errno_text(err));
    return;
  }
  std::lock_guard lock(slots_mutex);
  if (!running.load()) return;
  Slot& slot = slots.emplace_back();
  slot.socket = std::move(watched);
  try {
    slot.thread = std::jthread([this, &slot, fd = std::move(fd)]() mutable { serve_connection(slot, std::move(fd)); });
  } catch (const std::system_error& error) {
    log_line(std::string("no se pudo crear el hilo de la conexión: ") + error.what());
    slots.pop_back();
  }
}

// An exception (a throwing handler, or no memory for a frame) ends only the
// connection it happened on.
void PipeServer::Impl::serve_connection(Slot& slot, UniqueFd fd) {
  SocketConnection connection(fd.release());
  try {
    serve_frames(slot, connection);
  } catch (const std::exception& error) {
    log_line(std::string("conexión cerrada por una excepción: ") + error.what());
  }
  connection.close();
  std::lock_guard lock(slots_mutex);
  slot.ended = true;
  slot_ended.notify_all();
}

// A connection closed by its handler or by a failed send ends at once: the
// requests its peer queued before vanishing are never executed.
void PipeServer::Impl::serve_frames(Slot& slot, SocketConnection& connection) {
  WatchedConnection watched(connection, slot);
  ReadAhead ahead;
  while (running.load() && connection.is_open()) {
    std::optional<RequestBudget::Lease> lease;  // returned after the payload is freed
    Frame request;
    if (!receive_frame(slot, ahead, request, lease)) return;  // dropped without a reply
    slot.on_peer.store(false);
    if (options.handler) options.handler(watched, request);
    slot.last_answered_ns.store(now_ns());
    slot.holds_budget.store(false);
    slot.on_peer.store(true);
  }
}

// Reads one frame through `ahead`. A payload larger than what `ahead` holds
// is allocated once, at the length the header announces, after that length
// has passed the checks and, when it is larger than SMALL_FRAME, has been
// leased from the budget; the rest of it is read straight into the frame,
// never past its end. False ends the connection: the stream ended, a read
// failed, the header is malformed, the frame exceeds max_message_bytes or
// the server is stopping.
bool PipeServer::Impl::receive_frame(Slot& slot, ReadAhead& ahead, Frame& frame,
                                     std::optional<RequestBudget::Lease>& lease) {
  const int fd = slot.socket.get();
  if (!ahead.hold(fd, HEADER_SIZE)) return false;
  const ByteView header(ahead.data(), HEADER_SIZE);
  ParseResult head = parse(header);
  if (head.status == ParseStatus::ok) {  // no payload
    ahead.begin += HEADER_SIZE;
    frame = std::move(head.frame);
    return true;
  }
  const std::uint64_t length = payload_length(header);
  if (head.status != ParseStatus::need_more || HEADER_SIZE + length > options.max_message_bytes) return false;
  if (length > SMALL_FRAME && !lease_payload(slot, length, lease)) return false;
  frame.type = header[TYPE_OFFSET];
  frame.flags = header[FLAGS_OFFSET];
  ahead.begin += HEADER_SIZE;
  frame.payload.resize(length);
  const MutableByteView payload(frame.payload);
  for (std::size_t done = ahead.take(payload); done < length;) {
    if (!running.load()) return false;
    const std::size_t piece = std::min<std::size_t>(CHUNK, length - done);
    if (!read_exact(fd, payload.subspan(done, piece))) return false;
    done += piece;
  }
  return true;
}

// Waits for `length` bytes of the budget. A wait that lasts closes, each
// EVICT_AFTER, the holder that has gone longest without a request answered
// and waits for its peer, so that a client that stalls in the middle of a
// large frame cannot hold the budget forever.
bool PipeServer::Impl::lease_payload(Slot& slot, std::uint64_t length, std::optional<RequestBudget::Lease>& lease) {
  slot.on_peer.store(false);
  lease = budget.acquire(length, std::chrono::duration_cast<std::chrono::milliseconds>(EVICT_AFTER), [this] {
    std::lock_guard lock(slots_mutex);
    evict_longest_waiting(Holding::budget);
  });
  slot.holds_budget.store(lease.has_value());
  slot.on_peer.store(true);
  return lease.has_value();
}

PipeServer::PipeServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
PipeServer::~PipeServer() = default;
bool PipeServer::start() { return impl_->start(); }
void PipeServer::stop() { impl_->stop(); }

}  // namespace qor::ipc
