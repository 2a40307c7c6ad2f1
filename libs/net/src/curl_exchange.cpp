// An exchange run by libcurl's multi interface, driven by Asio. libcurl says which sockets to watch
// for what (CURLMOPT_SOCKETFUNCTION) and when to wake it (CURLMOPT_TIMERFUNCTION); the exchange
// waits for those with the socket's async_wait and a steady_timer on its executor and hands every
// event back with curl_multi_socket_action. Each exchange has its own multi handle (a pooled one
// carries an idle connection to the same origin), so nothing is shared between exchanges.
//
// The sockets of connections are opened and closed through Asio (CURLOPT_OPENSOCKETFUNCTION and
// CURLOPT_CLOSESOCKETFUNCTION), so that each is registered with the io_context once for its whole
// life, also while a pooled connection moves from one exchange to the next. A socket libcurl makes
// itself (the wake-up pair of its resolver thread) is watched through a borrowed handle from its
// addition until its removal, which libcurl reports before it closes the socket.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "curl_transfer.h"
#include "exchange_core.h"
#include "lazy_deadline.h"
#include "serial_executor.h"

namespace corvane::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Times drive() calls libcurl again at once when it asks for it, before it lets other work in.
constexpr int kRoundsInline = 4;

// The reply goes to the exchange's own callbacks; with a sink set, the transfer neither gathers
// the body nor applies the size limit of buffered replies.
const ResponseSink kNoSink{};

// The connection sockets opened for exchanges (of one pool, or of one exchange without a pool).
// libcurl closes a connection's socket through the closing callback of the transfer that opened
// it, possibly after that exchange has ended, so this outlives every multi handle whose cache may
// hold such a connection.
class LoopSockets {
 public:
  curl_socket_t open(const asio::any_io_executor& executor, const curl_sockaddr& address) {
    const tcp v4 = tcp::v4();
    const tcp v6 = tcp::v6();
    if (address.socktype != v4.type() || (address.family != v4.family() && address.family != v6.family())) {
      return CURL_SOCKET_BAD;
    }
    auto socket = std::make_shared<tcp::socket>(executor);
    boost::system::error_code ec;
    socket->open(address.family == v4.family() ? v4 : v6, ec);
    if (ec) return CURL_SOCKET_BAD;
    const curl_socket_t native = socket->native_handle();
    std::lock_guard lock(mutex_);
    sockets_[native] = std::move(socket);
    return native;
  }

  std::shared_ptr<tcp::socket> find(curl_socket_t native) {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(native);
    return it == sockets_.end() ? nullptr : it->second;
  }

  void close(curl_socket_t native) {
    std::shared_ptr<tcp::socket> socket;
    {
      std::lock_guard lock(mutex_);
      auto it = sockets_.find(native);
      if (it == sockets_.end()) return;
      socket = std::move(it->second);
      sockets_.erase(it);
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<curl_socket_t, std::shared_ptr<tcp::socket>> sockets_;
};

std::shared_ptr<LoopSockets> pool_sockets(ConnectionPool::State& pool) {
  std::lock_guard lock(pool.mutex);
  if (!pool.loop_sockets) pool.loop_sockets = std::make_shared<LoopSockets>();
  return std::static_pointer_cast<LoopSockets>(pool.loop_sockets);
}

class CurlExchange;

int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void* socket_data);
int on_timer(CURLM* multi, long timeout_ms, void* user);
curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address);
int on_close_socket(void* user, curl_socket_t socket);
std::size_t on_reply_body(char* data, std::size_t size, std::size_t count, void* user);

class CurlExchange final : public AsyncExchange::Core {
 public:
  CurlExchange(asio::any_io_executor serial_in, const ClientOptions& client_options, HttpRequest request_in,
               std::shared_ptr<const void> keep_alive_in)
      : Core(std::move(serial_in), client_options, std::move(request_in), std::move(keep_alive_in)),
        curl_timer(serial),
        bounds_timer(serial) {}

  ~CurlExchange() override {
    // Only reached when no handler of the exchange is pending: nothing else uses the handles.
    if (attached) curl_multi_remove_handle(multi.get(), setup.easy.get());
    release_watches();
    detach_multi();
  }

  void begin_transfer() override { start_transfer(); }
  void stop_transfer() override { stop(false); }
  void resume_transfer() override {
    // libcurl may hand over the data it held at once (queued behind the piece just taken) and goes
    // on reading when its timer fires.
    curl_easy_pause(setup.easy.get(), CURLPAUSE_CONT);
  }

  std::shared_ptr<CurlExchange> self_ptr() {
    return std::static_pointer_cast<CurlExchange>(shared_from_this());
  }

  // A socket libcurl wants to hear about.
  struct Watch {
    curl_socket_t native = CURL_SOCKET_BAD;
    std::uint64_t id = 0;
    std::shared_ptr<tcp::socket> socket;
    bool borrowed = false;  // libcurl's own socket, watched through a handle assigned here
    int wanted = 0;         // CURL_POLL_IN and/or CURL_POLL_OUT
    bool reading = false;   // a wait for readability is pending
    bool writing = false;
  };

  // Declared before the handles, so that the connections they close find it alive.
  std::shared_ptr<LoopSockets> sockets;
  detail::EasySetup setup;
  std::string pool_key;  // the origin and the event loop
  detail::MultiHandle multi;
  curl_socket_t leased_connection = CURL_SOCKET_BAD;  // of the pooled multi handle
  bool attached = false;                              // the easy handle is in the multi handle
  bool head_delivered = false;
  std::optional<Error> failure_in_callback;
  std::vector<Watch> watches;
  std::uint64_t last_watch_id = 0;
  // libcurl's timer: it moves with almost every call, and mostly to far times (the time-outs).
  detail::LazyDeadline curl_timer;
  bool due_now = false;         // libcurl asked to be called at once
  bool due_now_posted = false;  // and that call is on its way
  bool driving = false;         // inside curl_multi_socket_action
  asio::steady_timer bounds_timer;

  // --- the transfer ----------------------------------------------------------------------------

  void start_transfer() {
    std::weak_ptr<CurlExchange> weak = self_ptr();
    auto made = detail::prepare_transfer(options, request, &kNoSink);
    if (!made) {
      fail(std::move(made).error());
      return;
    }
    setup = std::move(*made);
    ConnectionPool* pool = options.pool.get();
    ConnectionPool::State* state = pool != nullptr ? pool->state() : nullptr;
    sockets = state != nullptr ? pool_sockets(*state) : std::make_shared<LoopSockets>();
    // A pooled connection's socket waits on the io_context that opened it: each event loop keeps
    // its own.
    pool_key = setup.origin + " on " +
               std::to_string(reinterpret_cast<std::uintptr_t>(
                   &asio::query(detail::inner_executor(serial), asio::execution::context)));
    detail::PooledHandles handles = detail::lease_handles(
        state, &ConnectionPool::State::idle_on_loop,
        pool != nullptr ? pool->options().idle_lifetime : Milliseconds::zero(), pool_key);
    multi = std::move(handles.multi);
    leased_connection = handles.connection;
    if (handles.timer) curl_timer.adopt_timer(handles.timer);
    curl_timer.on_expiry([weak] {
      if (auto self = weak.lock(); self && !self->finished) self->drive(CURL_SOCKET_TIMEOUT, 0);
    });
    if (Status configured = detail::configure_easy(setup, std::move(handles.easy)); !configured) {
      fail(std::move(configured).error());
      return;
    }
    CURL* easy = setup.easy.get();
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_reply_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, sockets.get());
    if (multi) {
      curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, on_socket);
      curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, this);
      curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, on_timer);
      curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, this);
    }
    // libcurl asks to be called at once when a transfer is added: drive() below does so, no post.
    driving = true;
    const CURLMcode added = multi ? curl_multi_add_handle(multi.get(), easy) : CURLM_BAD_HANDLE;
    driving = false;
    if (added != CURLM_OK) {
      fail(Error(setup.transfer->label() + ": could not start a libcurl transfer"));
      return;
    }
    attached = true;
    if (options.response_timeout) arm_bound(*options.response_timeout, true);
    drive(CURL_SOCKET_TIMEOUT, 0);
  }

  // Hands an event to libcurl (and again while it asks to be called at once), looks for the
  // transfer's end, then gives the waiting reader what has arrived.
  void drive(curl_socket_t socket, int events) {
    for (int round = 0; !finished; ++round) {
      due_now = false;
      int running = 0;
      driving = true;
      const CURLMcode code = curl_multi_socket_action(multi.get(), socket, events, &running);
      driving = false;
      if (failure_in_callback) {
        fail(std::move(*failure_in_callback));
        break;
      }
      if (code != CURLM_OK) {
        fail(setup.transfer->fail(NetErrorKind::other,
                                  "libcurl's event handling failed (code " + std::to_string(code) + ")"));
        break;
      }
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == setup.easy.get())
          complete(message->data.result);
      }
      if (!due_now) break;
      if (round == kRoundsInline) {
        set_curl_timer(0);  // libcurl keeps asking: let other work in between
        break;
      }
      socket = CURL_SOCKET_TIMEOUT;
      events = 0;
    }
    hand_over();
  }

  void complete(CURLcode code) {
    detail::Transfer& t = *setup.transfer;
    if (code != CURLE_OK) {
      fail(t.failure ? *t.failure
                     : detail::classify(t, setup.easy.get(), code, setup.detail.get(), setup.url()));
      return;
    }
    if (!head_delivered) {
      long status = 0;
      curl_easy_getinfo(setup.easy.get(), CURLINFO_RESPONSE_CODE, &status);
      t.status = static_cast<int>(status);
      deliver_head();
    }
    push(ExchangeEnd{});
    stop(true);
  }

  // Ends the transfer: the easy handle leaves the multi handle, which goes back to the pool when
  // its connection may serve the next exchange and is closed otherwise.
  void stop(bool reusable) {
    if (finished) return;
    finished = true;
    if (attached) {
      curl_multi_remove_handle(multi.get(), setup.easy.get());
      attached = false;
    }
    release_watches();
    bounds_timer.cancel();
    wait_deadline.clear();
    detach_multi();
    ConnectionPool* pool = options.pool.get();
    if (reusable && pool != nullptr && multi) {
      // The timer is the loop's own only on a single-threaded loop (a strand's belongs to it).
      std::shared_ptr<void> timer;
      if (!detail::is_strand(serial)) {
        curl_timer.clear();
        timer = curl_timer.release_timer();
      } else {
        curl_timer.cancel();
      }
      const curl_socket_t connection = detail::connection_after(*setup.transfer, leased_connection);
      detail::give_back(
          *pool->state(), &ConnectionPool::State::idle_on_loop, pool->options(), std::move(pool_key),
          detail::PooledHandles{std::move(multi), std::move(setup.easy), std::move(timer), connection});
    } else {
      curl_timer.cancel();
      multi.reset();
    }
  }

  void detach_multi() {
    if (!multi) return;
    curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, nullptr);
  }

  // A phase bound of the client's options (until the head, then for the body).
  void arm_bound(std::chrono::milliseconds after, bool until_head) {
    bounds_timer.expires_after(after);
    bounds_timer.async_wait([self = self_ptr(), until_head](const boost::system::error_code& ec) {
      if (ec || self->finished) return;
      const detail::Transfer& t = *self->setup.transfer;
      self->fail(until_head ? detail::reply_timed_out(t) : detail::body_timed_out(t));
      self->hand_over();
    });
  }

  void deliver_head() {
    if (head_delivered) return;
    head_delivered = true;
    detail::Transfer& t = *setup.transfer;
    push(ExchangeHead{t.status, std::move(t.headers)});
    if (options.body_timeout) {
      arm_bound(*options.body_timeout, false);
    } else if (options.response_timeout) {
      bounds_timer.cancel();
    }
  }

  // Body data from libcurl: queued, or held back by libcurl while the reader is behind.
  std::size_t take_body(const char* data, std::size_t size) {
    detail::Transfer& t = *setup.transfer;
    if (!t.final_headers) {
      t.final_headers = true;
      t.headers_at = detail::Clock::now();
    }
    deliver_head();
    if (size == 0) return 0;
    if (reader_is_behind()) {
      held_back = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    push(std::string(data, size));
    return size;
  }

  // --- sockets and timers libcurl asks for -------------------------------------------------------

  std::vector<Watch>::iterator find_watch(curl_socket_t native) {
    return std::find_if(watches.begin(), watches.end(),
                        [native](const Watch& w) { return w.native == native; });
  }

  void watch(curl_socket_t native, int what) {
    auto it = find_watch(native);
    if (what == CURL_POLL_REMOVE) {
      if (it != watches.end()) {
        release(*it);
        watches.erase(it);
      }
      return;
    }
    if (it == watches.end()) {
      Watch added;
      added.native = native;
      added.id = ++last_watch_id;
      added.socket = sockets->find(native);
      if (!added.socket) {
        added.socket = std::make_shared<tcp::socket>(detail::inner_executor(serial));
        boost::system::error_code ec;
        added.socket->assign(tcp::v4(), native, ec);
        if (ec) {
          // Ends the transfer once libcurl has returned.
          failure_in_callback =
              setup.transfer->fail(NetErrorKind::other, "cannot watch a socket: " + ec.message());
          return;
        }
        added.borrowed = true;
      }
      watches.push_back(std::move(added));
      it = std::prev(watches.end());
    }
    it->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    arm(*it);
  }

  void arm(Watch& w) {
    if ((w.wanted & CURL_POLL_IN) != 0 && !w.reading) {
      w.reading = true;
      wait_for(w, tcp::socket::wait_read, CURL_CSELECT_IN);
    }
    if ((w.wanted & CURL_POLL_OUT) != 0 && !w.writing) {
      w.writing = true;
      wait_for(w, tcp::socket::wait_write, CURL_CSELECT_OUT);
    }
  }

  void wait_for(Watch& w, tcp::socket::wait_type type, int direction) {
    w.socket->async_wait(type, asio::bind_executor(serial, [self = self_ptr(), native = w.native, id = w.id,
                                                            direction](const boost::system::error_code& ec) {
                           self->on_ready(native, id, direction, ec);
                         }));
  }

  void on_ready(curl_socket_t native, std::uint64_t id, int direction, const boost::system::error_code& ec) {
    auto it = find_watch(native);
    if (it == watches.end() || it->id != id) return;  // removed (and perhaps added again) meanwhile
    const bool reading = direction == CURL_CSELECT_IN;
    (reading ? it->reading : it->writing) = false;
    if (finished || ec == asio::error::operation_aborted) return;
    if ((it->wanted & (reading ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
    drive(native, ec ? CURL_CSELECT_ERR : direction);
    if (finished) return;
    it = find_watch(native);
    if (it != watches.end() && it->id == id) arm(*it);
  }

  // Stops watching: the waits end (their handlers see the cancellation), a borrowed handle gives
  // the socket back to libcurl.
  static void release(Watch& w) {
    boost::system::error_code ignored;
    if (w.borrowed) {
      (void)w.socket->release(ignored);
    } else {
      w.socket->cancel(ignored);
    }
  }

  void release_watches() {
    for (auto& w : watches) release(w);
    watches.clear();
  }

  void set_curl_timer(long timeout_ms) {
    due_now = timeout_ms == 0;
    if (timeout_ms < 0) {
      curl_timer.clear();
      return;
    }
    if (timeout_ms > 0) {
      curl_timer.set_after(std::chrono::milliseconds(timeout_ms));
      return;
    }
    // Zero: as soon as libcurl has returned: drive() calls it again, or one post, however often
    // libcurl asks meanwhile.
    curl_timer.clear();
    if (driving || due_now_posted) return;
    due_now_posted = true;
    asio::post(serial, [self = self_ptr()] {
      self->due_now_posted = false;
      if (!self->due_now || self->finished) return;
      self->due_now = false;
      self->drive(CURL_SOCKET_TIMEOUT, 0);
    });
  }
};

CurlExchange* core_of(void* user) {
  return static_cast<CurlExchange*>(user);
}

// The callbacks below run inside libcurl, through whose C frames no exception may pass: one that
// their work raises (a failed allocation) fails the transfer, at once or once libcurl has returned.
template <typename Work>
int guarded_multi_callback(CurlExchange& core, Work&& work) noexcept {
  try {
    work();
  } catch (const std::exception& e) {
    if (!core.failure_in_callback)
      core.failure_in_callback = core.setup.transfer->fail(NetErrorKind::other, std::string(e.what()));
  }
  return 0;
}

int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  if (user == nullptr) return 0;
  return guarded_multi_callback(*core_of(user), [&] { core_of(user)->watch(socket, what); });
}

int on_timer(CURLM*, long timeout_ms, void* user) {
  if (user == nullptr) return 0;
  return guarded_multi_callback(*core_of(user), [&] { core_of(user)->set_curl_timer(timeout_ms); });
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* core = core_of(user);
  return detail::guarded_callback(*core->setup.transfer, CURL_SOCKET_BAD, [&] {
    return core->sockets->open(detail::inner_executor(core->serial), *address);
  });
}

int on_close_socket(void* user, curl_socket_t socket) {
  static_cast<LoopSockets*>(user)->close(socket);
  return 0;
}

std::size_t on_reply_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* core = core_of(user);
  return detail::guarded_callback(*core->setup.transfer, std::size_t{0},
                                  [&] { return core->take_body(data, size * count); });
}

}  // namespace

std::shared_ptr<AsyncExchange::Core> detail::make_curl_exchange(const asio::any_io_executor& serial,
                                                                const ClientOptions& options,
                                                                HttpRequest request,
                                                                std::shared_ptr<const void> keep_alive) {
  return std::make_shared<CurlExchange>(serial, options, std::move(request), std::move(keep_alive));
}

}  // namespace corvane::net
