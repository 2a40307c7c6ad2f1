// An exchange spoken as HTTP/1.1 on an Asio socket of the event loop: a plain http request
// without a proxy, which needs nothing of libcurl but the framing. The request goes out in one
// write, the reply is read by a ReplyReader (reply_reader.h), which Beast parses as it arrives, each
// piece of body data (of a chunk, or of a read) queued for the reader as it is parsed; the head is
// queued with the first body data or with the end, as libcurl's exchanges queue it.
//
// What libcurl would do is done here the same way, with the same errors: the request's checks
// (check_transfer), the headers it adds (Host, Accept unless the caller sent one, Content-Length
// for a body, User-Agent when set), the connect time-out, the whole-exchange time-out and the
// phase bounds, interim (1xx) replies passed over, a request that fails on a reused connection
// before any reply arrived sent once more on a new one, and a connection kept in the pool only
// after a reply that leaves it fit for the next (complete, keep-alive, nothing more sent).
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>

#include "base/duration_text.h"
#include "curl_transfer.h"
#include "exchange_core.h"
#include "lazy_deadline.h"
#include "platform/idle_socket.h"
#include "reply_reader.h"
#include "serial_executor.h"

namespace corvane::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = detail::Clock;

const ResponseSink kNoSink{};

// Request fields that this exchange leaves to libcurl: they change the framing or the connection.
constexpr std::array<std::string_view, 8> kFramingFields = {
    "host", "connection", "content-length", "transfer-encoding", "expect", "te", "upgrade", "keep-alive"};

bool ascii_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignore_case(text.substr(0, prefix.size()), prefix);
}

// A path with "." or ".." segments, which libcurl would remove unless told to send the path as is.
bool has_dot_segments(std::string_view path) {
  for (std::size_t at = path.find("/."); at != std::string_view::npos; at = path.find("/.", at + 1)) {
    std::string_view rest = path.substr(at + 2);
    if (rest.starts_with('.')) rest.remove_prefix(1);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return true;
  }
  return false;
}

// Whether the request is one this exchange speaks the way libcurl would: plain http, no proxy, no
// redirects followed, no TCP keep-alive settings, no userinfo (libcurl would send it as Basic
// credentials), a body in memory and no field that changes the framing.
bool fits(const ClientOptions& options, const HttpRequest& request) {
  if (options.proxy != ProxyMode::none || options.max_redirects > 0 || options.tcp_keepalive_idle)
    return false;
  if (std::holds_alternative<StreamedBody>(request.body)) return false;
  const std::string_view url = request.url;
  if (!ascii_prefix(url, "http://")) return false;
  const std::string_view after_scheme = url.substr(7);
  const std::size_t path_at = after_scheme.find_first_of("/?#");
  const std::string_view authority = after_scheme.substr(0, path_at);
  if (authority.find('@') != std::string_view::npos) return false;
  if (!options.path_as_is && path_at != std::string_view::npos) {
    std::string_view path = after_scheme.substr(path_at);
    path = path.substr(0, path.find_first_of("?#"));
    if (has_dot_segments(path)) return false;
  }
  for (const auto& [name, value] : request.headers) {
    for (std::string_view framing : kFramingFields) {
      if (equals_ignore_case(name, framing)) return false;
    }
  }
  return true;
}

// One connection. It goes back to the pool only when every byte it brought has been parsed.
struct Link {
  explicit Link(const asio::any_io_executor& executor) : socket(executor) {}
  tcp::socket socket;
};

// The most recently used idle connection of the origin on this event loop that is still quiet.
// One on which anything arrived while it waited (an answer nobody asked for, a stray line, the end
// of the stream) is closed: the next request's answer would be read from behind those bytes.
std::shared_ptr<Link> lease_link(ConnectionPool* pool, const std::string& key) {
  if (pool == nullptr) return nullptr;
  ConnectionPool::State& state = *pool->state();
  const auto lifetime = pool->options().idle_lifetime;
  for (;;) {
    std::vector<ConnectionPool::State::IdleLink> expired;  // closed after the lock is released
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(state.mutex);
      auto it = state.idle_links.find(key);
      if (it == state.idle_links.end()) return nullptr;
      auto& entries = it->second;
      // Given back in time order: the expired ones lead.
      const auto now = Clock::now();
      const auto fresh = std::find_if(entries.begin(), entries.end(),
                                      [&](const auto& entry) { return now - entry.since <= lifetime; });
      std::move(entries.begin(), fresh, std::back_inserter(expired));
      entries.erase(entries.begin(), fresh);
      if (!entries.empty()) {
        link = std::static_pointer_cast<Link>(std::move(entries.back().link));
        entries.pop_back();
      }
      if (entries.empty()) state.idle_links.erase(it);
    }
    if (!link) return nullptr;
    if (platform::idle_socket_is_quiet(static_cast<std::uintptr_t>(link->socket.native_handle())))
      return link;
    boost::system::error_code ignored;
    link->socket.close(ignored);
  }
}

void give_back_link(ConnectionPool& pool, const std::string& key, std::shared_ptr<Link> link) {
  ConnectionPool::State& state = *pool.state();
  std::vector<ConnectionPool::State::IdleLink> closed;  // closed after the lock is released
  std::lock_guard lock(state.mutex);
  auto& entries = state.idle_links[key];
  entries.push_back({std::move(link), Clock::now()});
  while (entries.size() > pool.options().max_idle_per_host) {
    closed.push_back(std::move(entries.front()));
    entries.erase(entries.begin());
  }
  if (entries.empty()) state.idle_links.erase(key);
}

class PlainExchange final : public AsyncExchange::Core, private detail::ReplyConsumer {
 public:
  using Core::Core;

  ~PlainExchange() override { close_link(); }

  // --- the transfer ----------------------------------------------------------------------------

  void begin_transfer() override {
    auto checked = detail::check_transfer(options, request, &kNoSink);
    if (!checked) {
      fail(std::move(checked).error());
      return;
    }
    setup_ = std::move(*checked);
    started_ = Clock::now();
    write_request_head();
    const std::string loop = std::to_string(reinterpret_cast<std::uintptr_t>(
        &asio::query(detail::inner_executor(serial), asio::execution::context)));
    std::string key;
    key.reserve(setup_.origin.size() + 4 + loop.size());
    pool_key_ = std::move(key.append(setup_.origin).append(" on ").append(loop));
    std::weak_ptr<Core> weak = weak_from_this();
    bound_.on_expiry([weak] {
      if (auto self = weak.lock()) static_cast<PlainExchange&>(*self).bound_passed();
    });
    overall_at_ = started_ + options.timeout;
    if (auto link = lease_link(options.pool.get(), pool_key_)) {
      link_ = std::move(link);
      reused_ = true;
      connected_ = true;
      enter_reply_phase();
      send();
      return;
    }
    connect();
  }

  void stop_transfer() override { stop(false); }

  void resume_transfer() override {
    if (!reading_) read();
  }

 private:
  // Body data of the reply, as it is parsed.
  void reply_data(std::string_view data) override {
    deliver_head();
    if (!data.empty()) push(std::string(data));
  }

  enum class Phase { connect, reply, body, none };

  std::shared_ptr<PlainExchange> self_ptr() {
    return std::static_pointer_cast<PlainExchange>(shared_from_this());
  }
  detail::Transfer& transfer() { return *setup_.transfer; }

  // The request line and the fields, as libcurl writes them for this request.
  void write_request_head() {
    const Url& url = setup_.url();
    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    std::string& head = request_head_;
    std::size_t bytes = 128 + request.method.size() + request.url.size() + options.user_agent.size();
    for (const auto& [name, value] : request.headers) bytes += name.size() + value.size() + 4;
    head.reserve(bytes);
    head += request.method;
    head += ' ';
    head += url.path.empty() ? "/" : url.path;
    if (url.query) {
      head += '?';
      head += *url.query;
    }
    head += " HTTP/1.1\r\nHost: ";
    if (url.host_is_ipv6()) {
      head += '[';
      head += url.host;
      head += ']';
    } else {
      head += url.host;
    }
    if (url.port_or_default() != 80) {
      head += ':';
      head += std::to_string(url.port_or_default());
    }
    head += "\r\n";
    if (!options.user_agent.empty() && !request.headers.contains("user-agent")) {
      head += "User-Agent: ";
      head += options.user_agent;
      head += "\r\n";
    }
    if (!request.headers.contains("accept")) head += "Accept: */*\r\n";
    for (const auto& [name, value] : request.headers) {
      head += name;
      head += value.empty() ? ":" : ": ";
      head += value;
      head += "\r\n";
    }
    if (has_body) {
      head += "Content-Length: ";
      head += std::to_string(body().size());
      head += "\r\n";
    }
    head += "\r\n";
  }

  std::span<const char> body() const {
    if (const auto* text = std::get_if<std::string>(&request.body)) return {text->data(), text->size()};
    if (const auto* bytes = std::get_if<std::span<const char>>(&request.body)) return *bytes;
    return {};
  }

  // --- the connection ----------------------------------------------------------------------------

  void connect() {
    connected_ = false;
    phase_ = Phase::connect;
    phase_at_ = Clock::now() + options.connect_timeout;
    arm_bound();
    link_ = std::make_shared<Link>(detail::inner_executor(serial));
    const Url& url = setup_.url();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(url.host, ec);
    if (!ec) {
      const tcp::endpoint endpoint(address, url.port_or_default());
      link_->socket.async_connect(
          endpoint,
          asio::bind_executor(serial, [self = self_ptr(), link = link_](const boost::system::error_code& e) {
            self->connected(link, e);
          }));
      return;
    }
    resolver_.emplace(detail::inner_executor(serial));
    resolver_->async_resolve(url.host, std::to_string(url.port_or_default()), tcp::resolver::numeric_service,
                             asio::bind_executor(serial, [self = self_ptr(), link = link_](
                                                             const boost::system::error_code& e,
                                                             const tcp::resolver::results_type& found) {
                               self->resolved(link, e, found);
                             }));
  }

  void resolved(const std::shared_ptr<Link>& link, const boost::system::error_code& ec,
                const tcp::resolver::results_type& found) {
    if (finished || link != link_) return;
    if (ec || found.empty()) {
      fail(transfer().fail(NetErrorKind::dns, "could not resolve host \"" + setup_.url().host + "\""));
      hand_over();
      return;
    }
    asio::async_connect(link_->socket, found,
                        asio::bind_executor(serial, [self = self_ptr(), link = link_](
                                                        const boost::system::error_code& e,
                                                        const tcp::endpoint&) { self->connected(link, e); }));
  }

  void connected(const std::shared_ptr<Link>& link, const boost::system::error_code& ec) {
    if (finished || link != link_) return;
    if (ec) {
      fail(ec == asio::error::connection_refused
               ? transfer().fail(NetErrorKind::connect, "connection refused")
               : transfer().fail(NetErrorKind::connect, "could not connect (" + ec.message() + ")"));
      hand_over();
      return;
    }
    boost::system::error_code ignored;
    link_->socket.set_option(tcp::no_delay(true), ignored);
    connected_ = true;
    enter_reply_phase();
    send();
  }

  void send() {
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(request_head_),
                                                       asio::buffer(body().data(), body().size())};
    asio::async_write(link_->socket, buffers,
                      asio::bind_executor(
                          serial, [self = self_ptr(), link = link_](const boost::system::error_code& ec,
                                                                    std::size_t) { self->sent(link, ec); }));
  }

  void sent(const std::shared_ptr<Link>& link, const boost::system::error_code& ec) {
    if (finished || link != link_) return;
    if (ec) {
      broken(ec);
      return;
    }
    start_reply();
    read();
  }

  // A fresh reader for the reply on this connection.
  void start_reply() { reply_.emplace(static_cast<detail::ReplyConsumer&>(*this), request.method == "HEAD"); }

  void read() {
    reading_ = true;
    link_->socket.async_read_some(
        reply_->prepare(), asio::bind_executor(serial, [self = self_ptr(), link = link_](
                                                           const boost::system::error_code& ec,
                                                           std::size_t n) { self->arrived(link, ec, n); }));
  }

  void arrived(const std::shared_ptr<Link>& link, const boost::system::error_code& ec, std::size_t n) {
    if (link != link_) return;
    reading_ = false;
    if (finished) return;
    if (ec) {
      // A reply without a length ends with the connection.
      if (ec == asio::error::eof && reply_->ends_with_stream()) {
        end_of_reply(false);
        return;
      }
      broken(ec);
      return;
    }
    reply_->commit(n);
    replied_ = true;
    parse();
    if (finished) return;
    if (reader_is_behind()) held_back = true;  // read on once the reader has caught up
    // The reader gets what arrived before the next read is asked for: a reader on this loop
    // passes it on (a streamed event to its client) without first waiting for that system call.
    // Meanwhile it may have ended the exchange, or caught up and started the read itself.
    hand_over();
    if (!finished && !held_back && !reading_) read();
  }

  // Parses what has arrived: the head, body data, interim replies, the end.
  void parse() {
    switch (reply_->parse()) {
      case detail::ReplyReader::Step::more:
        return;
      case detail::ReplyReader::Step::failed:
        fail(transfer().fail(NetErrorKind::protocol, "invalid reply (" + reply_->failure() + ")"));
        hand_over();
        return;
      case detail::ReplyReader::Step::complete:
        end_of_reply(true);
        return;
    }
  }

  // The reply has been read whole; the connection serves the next exchange when the reply allows.
  void end_of_reply(bool framed) {
    deliver_head();
    push(ExchangeEnd{});
    stop(framed && reply_->leaves_connection_reusable());
    hand_over();
  }

  // The connection broke. A request that found a reused connection closed before any reply came
  // is sent once more on a new one, as libcurl does; else the exchange fails.
  void broken(const boost::system::error_code& ec) {
    if (reused_ && !replied_ && !retried_) {
      retried_ = true;
      reused_ = false;
      close_link();
      connect();
      return;
    }
    const std::string why = ec == asio::error::eof ? std::string("end of stream") : ec.message();
    fail(transfer().fail(NetErrorKind::connection,
                         "connection closed before the exchange was complete (" + why + ")"));
    hand_over();
  }

  void deliver_head() {
    if (head_delivered_) return;
    head_delivered_ = true;
    push(reply_->head());
    if (options.body_timeout) {
      phase_ = Phase::body;
      phase_at_ = Clock::now() + *options.body_timeout;
    } else {
      phase_ = Phase::none;
    }
    arm_bound();
  }

  // --- time-outs -----------------------------------------------------------------------------------

  void enter_reply_phase() {
    if (options.response_timeout) {
      phase_ = Phase::reply;
      phase_at_ = started_ + *options.response_timeout;
    } else {
      phase_ = Phase::none;
    }
    arm_bound();
  }

  // One timer for the earliest bound: the whole exchange's and the current phase's.
  void arm_bound() {
    Clock::time_point at = overall_at_;
    if (phase_ != Phase::none && phase_at_ < at) at = phase_at_;
    bound_.set(at);
  }

  void bound_passed() {
    if (finished) return;
    const auto now = Clock::now();
    detail::Transfer& t = transfer();
    if (!connected_ && (now >= overall_at_ || (phase_ == Phase::connect && now >= phase_at_))) {
      fail(t.fail(NetErrorKind::timeout, "connection timed out after " +
                                             duration_text(options.connect_timeout) + " (no connection)"));
    } else if (now >= overall_at_) {
      fail(t.fail(NetErrorKind::timeout,
                  "operation timed out after " + duration_text(options.timeout) + " (no complete reply)"));
    } else if (phase_ == Phase::reply && now >= phase_at_) {
      fail(detail::reply_timed_out(t));
    } else if (phase_ == Phase::body && now >= phase_at_) {
      fail(detail::body_timed_out(t));
    } else {
      arm_bound();
      return;
    }
    hand_over();
  }

  // --- the end -------------------------------------------------------------------------------------

  // Ends the transfer: the connection goes back to the pool when it may serve the next exchange,
  // and is closed otherwise.
  void stop(bool reusable) {
    if (finished) return;
    finished = true;
    bound_.cancel();
    if (resolver_) resolver_->cancel();
    ConnectionPool* pool = options.pool.get();
    if (reusable && pool != nullptr && link_) {
      give_back_link(*pool, pool_key_, std::move(link_));
      return;
    }
    close_link();
  }

  void close_link() {
    if (!link_) return;
    boost::system::error_code ignored;
    link_->socket.close(ignored);
    link_.reset();
  }

  detail::EasySetup setup_;  // the checked request (no libcurl handles)
  std::string pool_key_;     // the origin and the event loop
  std::string request_head_;
  Clock::time_point started_;
  std::shared_ptr<Link> link_;
  std::optional<tcp::resolver> resolver_;
  std::optional<detail::ReplyReader> reply_;
  bool connected_ = false;
  bool reused_ = false;   // the connection came from the pool
  bool replied_ = false;  // some of the reply has arrived
  bool retried_ = false;  // sent once more on a new connection
  bool reading_ = false;  // a read is under way
  bool head_delivered_ = false;
  Phase phase_ = Phase::connect;
  Clock::time_point phase_at_;
  Clock::time_point overall_at_;
  detail::LazyDeadline bound_{serial};
};

}  // namespace

std::shared_ptr<AsyncExchange::Core> detail::make_plain_exchange(const asio::any_io_executor& serial,
                                                                 const ClientOptions& options,
                                                                 HttpRequest& request,
                                                                 std::shared_ptr<const void>& keep_alive) {
  if (!fits(options, request)) return nullptr;
  return std::make_shared<PlainExchange>(serial, options, std::move(request), std::move(keep_alive));
}

}  // namespace corvane::net
