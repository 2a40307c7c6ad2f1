// Named pipes on Unix domain sockets.
//
// Layout of one pipe name (see object_namespace.h for the namespace folder):
//   <namespace>/pipe/<name>/              mode 0755, owned by the serving user
//   <namespace>/pipe/<name>/owner.lock    locked (open-file-description lock) by the process that
//                                         owns the name while any instance of it exists
//   <namespace>/pipe/<name>/<id>.sock     one listening socket per waiting instance, backlog 0,
//                                         so it takes exactly one client; mode 0600 or 0666 by
//                                         the pipe's access rule
// An instance that takes its client removes its socket file; the connection then lives on without
// a file. Socket files of a dead owner are removed by the next owner once it holds the lock; a
// client that meets one gets "connection refused" and skips it.
#include "platform/named_pipe.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "file_faults_check.h"
#include "linux/object_namespace.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/user_accounts.h"

// A pidfd of a socket's peer, as its credentials were taken (Linux 6.5; older headers lack it).
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace corvane::platform {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
constexpr const char* kOwnerLock = "owner.lock";
constexpr std::string_view kSocketSuffix = ".sock";
// An instance's socket is bound under this suffix and renamed to its ".sock" name once it has its
// access rule and listens, so that clients never meet it half made.
constexpr std::string_view kBindingSuffix = ".binding";
// Readings of a pipe folder by one open_pipe call at most (see open_pipe).
constexpr int kOpenPasses = 3;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The error of a failed pipe operation in Windows numbering.
Error pipe_error_from_errno(int host_errno) {
  switch (host_errno) {
    case ECONNRESET:
    case ENOTCONN:
    case ECONNABORTED:
      return make_os_error(os_error::kBrokenPipe);
    case EPIPE:
      return make_os_error(os_error::kNoData);
    default:
      return os_error_from_errno(host_errno);
  }
}

Error pipe_error(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return make_os_error(os_error::kOperationAborted);
  if (ec == asio::error::bad_descriptor) return make_os_error(os_error::kInvalidHandle);
  if (ec.category() == boost::system::system_category()) return pipe_error_from_errno(ec.value());
  return Error(ec.message());
}

// "\\.\pipe\NAME" -> NAME (non-empty).
Result<std::string> pipe_base_name(std::string_view pipe_name) {
  if (pipe_name.size() <= kPipePrefix.size() ||
      !object_namespace::ascii_iequals(pipe_name.substr(0, kPipePrefix.size()), kPipePrefix)) {
    return make_os_error(os_error::kInvalidName);
  }
  return std::string(pipe_name.substr(kPipePrefix.size()));
}

// The folder of a pipe name. `checked`: the namespace folders are created when missing and
// checked first (a server checks them when it claims the name, a client before each open).
Result<std::string> pipe_dir(std::string_view pipe_name, bool checked) {
  CORVANE_TRY(std::string base, pipe_base_name(pipe_name));
  std::string root;
  if (checked) {
    CORVANE_TRY(root, object_namespace::root());
  } else {
    root = object_namespace::root_path();
  }
  return root + "/pipe/" + object_namespace::component(base, /*fold_case=*/true);
}

std::string fd_path(int dir_fd, std::string_view entry) {
  return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + std::string(entry);
}

Result<sockaddr_un> socket_address(int dir_fd, std::string_view entry) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = fd_path(dir_fd, entry);
  if (path.size() >= sizeof(addr.sun_path)) return make_os_error(os_error::kFilenameTooLong);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The socket files of a pipe folder (those being made too, when `with_binding`), in the folder's
// own order. Names only: an entry that is not a listening socket is refused at connect and skipped
// like a stale one.
std::vector<std::string> socket_entries(int dir_fd, bool with_binding = false) {
  std::vector<std::string> names;
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name(ent->d_name);
    if (name.size() > kSocketSuffix.size() && name.ends_with(kSocketSuffix)) names.emplace_back(name);
    if (with_binding && name.size() > kBindingSuffix.size() && name.ends_with(kBindingSuffix))
      names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Where a client starts in the list of waiting instances: clients that arrive together would
// otherwise all try the same instance first and queue behind one another.
std::size_t first_try(std::size_t count) {
  thread_local std::minstd_rand generator(std::random_device{}());
  return count == 0 ? 0 : static_cast<std::size_t>(generator()) % count;
}

// What a read gets without waiting: the bytes that are there (0 at the end of the stream), or
// nothing when it would have to wait.
std::optional<Result<std::size_t>> read_now(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return Result<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Result<std::size_t>(pipe_error_from_errno(errno));
  }
}

// An operation done at once still completes through the executor, as every asynchronous
// operation does: a caller that starts one and goes on (a server that spawns a session and then
// creates its next instance) runs on before the operation's continuation.
asio::awaitable<void> complete_later() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Writes what the connection takes without waiting; the count of bytes written.
Result<std::size_t> write_now(int fd, std::string_view data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::send(fd, data.data() + written, data.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return pipe_error_from_errno(errno);
  }
  return written;
}

Result<PipePeer> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return last_os_error();
  return PipePeer{static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

// A pidfd of the process whose credentials a connected socket carries for its peer: the kernel's
// own reference where it has one, else the process now running under the peer's id. Invalid when
// that process has ended.
Result<Fd> peer_pidfd(int socket_fd, std::uint32_t pid) {
  int pidfd = -1;
  socklen_t len = sizeof(pidfd);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) return Fd(pidfd);
  if (errno != ENOPROTOOPT && errno != EINVAL) {
    if (errno == ESRCH) return make_os_error(os_error::kInvalidParameter);
    return last_os_error();
  }
  const long opened = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (opened < 0) {
    if (errno == ESRCH) return make_os_error(os_error::kInvalidParameter);
    return last_os_error();
  }
  return Fd(static_cast<int>(opened));
}

bool process_has_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) != 0;
}

std::string account_text(std::uint32_t uid) {
  const std::string id = "uid " + std::to_string(uid);
  auto name = account_name_for_user_id(uid);
  return name ? *name + " (" + id + ")" : id;
}

// The names this process owns: the owner lock and the folder stay open while any instance
// (waiting or connected) of the name exists here.
class NameClaims {
 public:
  static NameClaims& instance() {
    static NameClaims* claims = new NameClaims();  // never destroyed: streams may outlive statics
    return *claims;
  }

  struct Acquired {
    std::string dir;
    int dir_fd;
  };

  // One more instance of the name: the first one claims it (its bound of instances holds for the
  // name, as on Windows), the others count against that bound.
  Result<Acquired> acquire(const std::string& dir, bool first_instance, std::uint32_t max_instances) {
    std::lock_guard lock(mutex_);
    if (auto it = claims_.find(dir); it != claims_.end()) {
      if (first_instance) return make_os_error(os_error::kAccessDenied);
      if (it->second.max_instances != 0 && it->second.refs >= it->second.max_instances)
        return make_os_error(os_error::kPipeBusy);
      ++it->second.refs;
      return Acquired{dir, it->second.dir_fd.get()};
    }
    CORVANE_TRY(Claim claim, claim_name(dir));
    claim.max_instances = max_instances;
    const int dir_fd = claim.dir_fd.get();
    claims_.emplace(dir, std::move(claim));
    return Acquired{dir, dir_fd};
  }

  void release(const std::string& dir) {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(dir);
    if (it == claims_.end()) return;
    if (--it->second.refs == 0) claims_.erase(it);  // closing the lock file frees the name
  }

 private:
  struct Claim {
    Fd lock_fd;
    Fd dir_fd;
    std::uint32_t refs = 1;           // instances, waiting or connected
    std::uint32_t max_instances = 0;  // 0: no bound of its own
  };

  static Result<Claim> claim_name(const std::string& dir) {
    CORVANE_TRY(std::string root, object_namespace::root());
    CORVANE_TRY_STATUS(object_namespace::ensure_dir(root + "/pipe", 01777));

    // A folder of another user (a squatter, or a dead server of another account) may hold
    // sockets we do not control: take it over only when nobody lives in it.
    for (int attempt = 0; attempt < 2; ++attempt) {
      CORVANE_TRY_STATUS(object_namespace::ensure_dir(dir, 0755));
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0) return last_os_error();
      if (st.st_uid == ::geteuid()) break;
      Fd probe(::open((dir + "/" + kOwnerLock).c_str(), O_RDONLY | O_CLOEXEC));
      if (probe) {
        auto locked = object_namespace::is_locked(probe.get(), 0, 1);
        if (!locked || *locked) return make_os_error(os_error::kAccessDenied);
      }
      if (!remove_tree(dir) || attempt == 1) return make_os_error(os_error::kAccessDenied);
    }

    Claim claim;
    claim.dir_fd = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!claim.dir_fd) return last_os_error();
    claim.lock_fd = Fd(::openat(claim.dir_fd.get(), kOwnerLock, O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!claim.lock_fd) return last_os_error();
    ::fchmod(claim.lock_fd.get(), 0644);
    CORVANE_TRY(bool taken, object_namespace::try_lock(claim.lock_fd.get(), true, 0, 1));
    if (!taken) return make_os_error(os_error::kAccessDenied);
    // Every socket file here belongs to a dead owner.
    for (const std::string& entry : socket_entries(claim.dir_fd.get(), /*with_binding=*/true)) {
      ::unlinkat(claim.dir_fd.get(), entry.c_str(), 0);
    }
    return claim;
  }

  std::mutex mutex_;
  std::map<std::string, Claim> claims_;
};

// One reference to a claimed name.
class ClaimRef {
 public:
  ClaimRef() = default;
  explicit ClaimRef(std::string dir) : dir_(std::move(dir)) {}
  ClaimRef(ClaimRef&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ClaimRef& operator=(ClaimRef&& other) noexcept {
    if (this != &other) {
      reset();
      dir_ = std::exchange(other.dir_, {});
    }
    return *this;
  }
  ~ClaimRef() { reset(); }
  void reset() {
    if (!dir_.empty()) NameClaims::instance().release(dir_);
    dir_.clear();
  }

 private:
  std::string dir_;
};

std::atomic<std::uint64_t> next_instance_id{1};

}  // namespace

// ---- PipeStream --------------------------------------------------------------------------------

struct PipeStream::State {
  Local::socket socket;
  PipePeer peer;
  ClaimRef claim;  // set on server ends: the connected instance keeps the name alive
  bool client_end = false;
};

PipeStream::PipeStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeStream::PipeStream(PipeStream&&) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&&) noexcept = default;
PipeStream::~PipeStream() {
  close();
}

asio::awaitable<Result<std::size_t>> PipeStream::read_some(std::span<char> buffer) {
  if (!state_ || !state_->socket.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  auto [ec, n] = co_await state_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return pipe_error(ec);
  co_return n;
}

asio::awaitable<Result<std::size_t>> PipeStream::read_some(std::span<char> buffer,
                                                           std::chrono::milliseconds timeout) {
  if (!state_ || !state_->socket.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  // Bytes that are there already are taken without arming a timer.
  auto ready = read_now(state_->socket.native_handle(), buffer);
  if (ready) {
    co_await complete_later();
    co_return std::move(*ready);
  }
  // The read and the timer race as two plain operations (no coroutine per branch); a cancellation
  // of this call reaches both.
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto read = state_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), asio::deferred);
  auto wait = timer.async_wait(asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(read), std::move(wait));
  const asio::experimental::wait_for_one first_done;
  auto [order, ec, n, timer_ec] = co_await group.async_wait(first_done, asio::use_awaitable);
  (void)order;
  // Bytes read before the timer's cancellation took hold are returned, never lost.
  if (!ec) co_return n;
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec == asio::error::operation_aborted && !timer_ec) co_return make_os_error(os_error::kTimeout);
  co_return pipe_error(ec);
}

asio::awaitable<Status> PipeStream::write_all(std::string_view data) {
  if (!state_ || !state_->socket.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  auto [ec, n] = co_await asio::async_write(state_->socket, asio::buffer(data.data(), data.size()),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return pipe_error(ec);
  co_return Status{};
}

asio::awaitable<Status> PipeStream::write_all(std::string_view data, std::chrono::milliseconds timeout) {
  // What the connection takes at once (a reply usually fits) is written without arming a timer.
  if (state_ && state_->socket.is_open()) {
    auto written = write_now(state_->socket.native_handle(), data);
    if (!written) co_return std::move(written).error();
    data.remove_prefix(*written);
    if (data.empty()) {
      co_await complete_later();
      co_return Status{};
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await (write_all(data) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return make_os_error(os_error::kTimeout);
  co_return std::get<0>(std::move(outcome));
}

const PipePeer& PipeStream::peer() const {
  return state_->peer;
}

Result<PipeServerProcess> PipeStream::server_process() const {
  if (!state_ || !state_->socket.is_open()) return make_os_error(os_error::kInvalidHandle);
  if (!state_->client_end) return make_os_error(os_error::kInvalidParameter);
  const PipePeer& server = state_->peer;
  // The pidfd pins the process the credentials belong to: while it has not ended, its id names it
  // and no other, so what /proc shows under that id is its own.
  CORVANE_TRY(Fd pidfd, peer_pidfd(state_->socket.native_handle(), server.pid));
  std::error_code ec;
  std::filesystem::path image =
      std::filesystem::read_symlink("/proc/" + std::to_string(server.pid) + "/exe", ec);
  if (process_has_ended(pidfd.get())) return make_os_error(os_error::kInvalidParameter);
  if (ec) {
    if (ec.value() == EACCES || ec.value() == EPERM) return make_os_error(os_error::kAccessDenied);
    return os_error_from_errno(ec.value());
  }
  return PipeServerProcess{server.pid, server.uid == 0, server.uid == ::geteuid(), account_text(server.uid),
                           std::move(image)};
}

void PipeStream::cancel() {
  if (!state_) return;
  boost::system::error_code ignored;
  state_->socket.cancel(ignored);
}

void PipeStream::close() {
  if (!state_) return;
  boost::system::error_code ignored;
  state_->socket.shutdown(Local::socket::shutdown_both, ignored);
  state_->socket.close(ignored);
  state_->claim.reset();
}

bool PipeStream::is_open() const {
  return state_ && state_->socket.is_open();
}

// ---- PipeServerInstance ------------------------------------------------------------------------

struct PipeServerInstance::State {
  std::string pipe_name;
  Local::acceptor acceptor;
  int dir_fd = -1;
  std::string entry;  // socket file name in the pipe folder; empty once removed
  ClaimRef claim;

  void remove_socket_file() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (!entry.empty()) ::unlinkat(dir_fd, entry.c_str(), 0);
    entry.clear();
  }
  ~State() { remove_socket_file(); }
};

PipeServerInstance::PipeServerInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeServerInstance::PipeServerInstance(PipeServerInstance&&) noexcept = default;
PipeServerInstance& PipeServerInstance::operator=(PipeServerInstance&&) noexcept = default;
PipeServerInstance::~PipeServerInstance() = default;

void PipeServerInstance::cancel() {
  if (!state_) return;
  boost::system::error_code ignored;
  state_->acceptor.cancel(ignored);
}

const std::string& PipeServerInstance::pipe_name() const {
  return state_->pipe_name;
}

Result<PipeServerInstance> PipeServerInstance::create(const asio::any_io_executor& executor,
                                                      std::string_view pipe_name,
                                                      const PipeInstanceOptions& options) {
  // The namespace folders are checked when the name is claimed (claim_name), not again for
  // every further instance: those are made through the claim's open folder.
  CORVANE_TRY(std::string dir, pipe_dir(pipe_name, /*checked=*/false));
  if (options.max_instances > kMaxPipeInstances) return make_os_error(os_error::kInvalidParameter);
  if (auto fault = detail::injected_file_fault(FileOp::pipe_create, pipe_name)) return std::move(*fault);
  CORVANE_TRY(auto acquired,
              NameClaims::instance().acquire(dir, options.first_instance, options.max_instances));
  ClaimRef claim(acquired.dir);

  const std::string stem = std::to_string(::getpid()) + "-" + std::to_string(next_instance_id.fetch_add(1));
  const std::string entry = stem + std::string(kSocketSuffix);
  const std::string binding = stem + std::string(kBindingSuffix);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return last_os_error();
  CORVANE_TRY(sockaddr_un addr, socket_address(acquired.dir_fd, binding));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return last_os_error();
  }
  // The socket file is made with the umask's mode: only once it has the pipe's access rule and
  // listens does it get the name clients look for (a client meeting it earlier was refused as if
  // the rule denied it).
  const mode_t mode = options.clients == PipeClients::local_users ? 0666 : 0600;
  if (::fchmodat(acquired.dir_fd, binding.c_str(), mode, 0) != 0 || ::listen(fd.get(), 0) != 0 ||
      ::renameat(acquired.dir_fd, binding.c_str(), acquired.dir_fd, entry.c_str()) != 0) {
    Error error = last_os_error();
    ::unlinkat(acquired.dir_fd, binding.c_str(), 0);
    return error;
  }

  auto state = std::unique_ptr<State>(
      new State{std::string(pipe_name), Local::acceptor(executor), acquired.dir_fd, entry, std::move(claim)});
  boost::system::error_code ec;
  state->acceptor.assign(Local(), fd.release(), ec);
  if (ec) return pipe_error(ec);
  return PipeServerInstance(std::move(state));
}

asio::awaitable<Result<PipeStream>> PipeServerInstance::wait_for_client() {
  if (!state_ || !state_->acceptor.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  // An instance takes exactly one client. With a backlog of 0 the listener queues one connection
  // and refuses the rest (busy), but once that one is accepted the queue has room again: a client
  // connecting before the listener closes would be queued and then reset. So, while the queue is
  // still full, the listener is shut for reading (from then on every connect is refused, also one
  // that looked the socket file up earlier; a client skips a refusing socket as a stale one) and
  // the socket file goes; only then is the queued client accepted.
  auto [wait_ec] =
      co_await state_->acceptor.async_wait(Local::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  if (wait_ec) co_return pipe_error(wait_ec);
  ::shutdown(state_->acceptor.native_handle(), SHUT_RD);
  if (!state_->entry.empty()) ::unlinkat(state_->dir_fd, state_->entry.c_str(), 0);
  state_->entry.clear();
  // Taken without waiting (the listener is non-blocking from its creation), already
  // non-blocking and closed on exec.
  Fd accepted(::accept4(state_->acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  const int accept_errno = accepted ? 0 : errno;
  state_->remove_socket_file();
  // The queued client went away before it was taken: as on Windows (ERROR_NO_DATA), this
  // instance is done and the server makes a fresh one for the next client.
  if (accept_errno == EAGAIN || accept_errno == EWOULDBLOCK || accept_errno == ECONNABORTED)
    co_return make_os_error(os_error::kNoData);
  if (accept_errno != 0) co_return pipe_error_from_errno(accept_errno);
  auto peer = peer_of(accepted.get());
  if (!peer) co_return std::move(peer).error();
  Local::socket socket(state_->acceptor.get_executor());
  boost::system::error_code ec;
  socket.assign(Local(), accepted.release(), ec);
  if (ec) co_return pipe_error(ec);
  auto stream_state = std::unique_ptr<PipeStream::State>(
      new PipeStream::State{std::move(socket), *peer, std::move(state_->claim)});
  co_return PipeStream(std::move(stream_state));
}

// ---- clients -----------------------------------------------------------------------------------

Result<PipeStream> open_pipe(const asio::any_io_executor& executor, std::string_view pipe_name) {
  CORVANE_TRY(std::string dir, pipe_dir(pipe_name, /*checked=*/true));
  if (auto fault = detail::injected_file_fault(FileOp::pipe_open, pipe_name)) return std::move(*fault);
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    if (errno == ENOENT) return make_os_error(os_error::kFileNotFound);
    return last_os_error();
  }

  bool busy = false;
  bool denied = false;
  // A listing is a snapshot: an instance taken since then refuses, and the one its server made
  // in its place has a name the snapshot lacks. So when nothing could be connected and some
  // instance refused, the folder is read again (a few times at most) before the pipe is called
  // busy, as a Windows client finds a free instance as long as one exists.
  for (int pass = 0; pass < kOpenPasses; ++pass) {
    bool refused = false;
    const std::vector<std::string> entries = socket_entries(dir_fd.get());
    const std::size_t first = first_try(entries.size());
    // A socket whose connect failed is unconnected still and tries the next instance.
    Fd fd;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& entry = entries[(first + i) % entries.size()];
      if (!fd) fd = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd) return last_os_error();
      CORVANE_TRY(sockaddr_un addr, socket_address(dir_fd.get(), entry));
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == EAGAIN)
          busy = true;  // its one client is queued
        else if (errno == EACCES || errno == EPERM)
          denied = true;  // the pipe's access rule
        else
          refused = true;  // taken since the listing, or a stale file
        continue;
      }
      CORVANE_TRY(PipePeer peer, peer_of(fd.get()));
      Local::socket socket(executor);
      boost::system::error_code ec;
      socket.assign(Local(), fd.release(), ec);
      if (ec) return pipe_error(ec);
      return PipeStream(
          std::unique_ptr<PipeStream::State>(new PipeStream::State{std::move(socket), peer, {}, true}));
    }
    if (denied || !refused) break;
  }
  if (denied) return make_os_error(os_error::kAccessDenied);
  if (busy) return make_os_error(os_error::kPipeBusy);
  // No waiting instance: the name exists exactly while its owner holds the lock.
  Fd lock_fd(::openat(dir_fd.get(), kOwnerLock, O_RDONLY | O_CLOEXEC));
  if (lock_fd) {
    auto locked = object_namespace::is_locked(lock_fd.get(), 0, 1);
    if (locked && *locked) return make_os_error(os_error::kPipeBusy);
  }
  return make_os_error(os_error::kFileNotFound);
}

Status probe_pipe(std::string_view pipe_name) {
  asio::io_context context;
  CORVANE_TRY(PipeStream stream, open_pipe(context.get_executor(), pipe_name));
  stream.close();
  return {};
}

}  // namespace corvane::platform
