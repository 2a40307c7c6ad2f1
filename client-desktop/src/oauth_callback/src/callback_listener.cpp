#include "oauth_callback/callback_listener.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "files/logging.h"
#include "oauth_callback/callback_request.h"
#include "platform/thread.h"

namespace corvane::client::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "corvane_vpn_client::oauth_callback";
constexpr std::size_t kMaxWorkers = 8;
constexpr std::size_t kJobQueueCapacity = 8;
constexpr int kListenBacklog = 128;

void log_warning(std::string_view message, std::initializer_list<LogField> fields) {
  log_event(LogLevel::warn, kLogTarget, message, fields);
}

// The next value of a counter that never hands out 0.
std::uint64_t next_nonzero(std::atomic<std::uint64_t>& counter) {
  for (;;) {
    const std::uint64_t value = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (value != 0) return value;
  }
}

// A callback URL waiting for the listener thread, with the channel for its result.
struct CallbackJob {
  std::string url;
  AcceptedSender reply;
};

// Jobs from a listener's workers to its thread: at most kJobQueueCapacity waiting; once closed,
// queued jobs are dropped (their workers answer 404) and later pushes fail.
class JobQueue {
 public:
  bool try_push(CallbackJob job) {
    std::lock_guard lock(mutex_);
    if (closed_ || jobs_.size() >= kJobQueueCapacity) return false;
    jobs_.push_back(std::move(job));
    arrived_.notify_one();
    return true;
  }

  std::optional<CallbackJob> try_pop() {
    std::lock_guard lock(mutex_);
    if (jobs_.empty()) return std::nullopt;
    CallbackJob job = std::move(jobs_.front());
    jobs_.pop_front();
    return job;
  }

  // Waits at most `limit` for a job to be queued (the listener's idle pause).
  void wait_for_job(milliseconds limit) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, limit, [&] { return !jobs_.empty() || closed_; });
  }

  void close() {
    std::deque<CallbackJob> dropped;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(jobs_);
    }
    // The dropped senders close their channels here, outside the lock.
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<CallbackJob> jobs_;
  bool closed_ = false;
};

// What a listener thread and its workers share.
struct ListenerContext {
  std::shared_ptr<OAuthServerRegistry> registry;
  CallbackEventSink sink;
  std::shared_ptr<CallbackListenerControl> control;
  std::uint16_t port = 0;
  std::uint64_t lease = 0;
  JobQueue jobs;
  std::atomic<std::size_t> in_flight{0};
};

std::string thread_name(std::string_view prefix, std::uint16_t port) {
  return fmt::format("{}{}", prefix, port);
}

void close_connection(CallbackConnection& connection) {
  boost::system::error_code ignored;
  connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection.socket.close(ignored);
}

// Reads, checks and answers one connection on the listener thread itself (all workers busy).
void serve_on_listener_thread(ListenerContext& context, CallbackConnection& connection) {
  bool accepted = false;
  auto head = read_http_request_head(connection, context.registry->timings.listener_head_limit);
  if (head.ok() && head->has_value()) {
    if (auto url = parse_oauth_callback_request(**head, context.port)) {
      accepted = deliver_oauth_callback(*context.registry, context.sink, *url);
    }
  }
  write_oauth_callback_response(connection, accepted);
  close_connection(connection);
}

void run_oauth_callback_worker(const std::shared_ptr<ListenerContext>& context,
                               const std::shared_ptr<CallbackConnection>& connection) {
  const CallbackTimings& timings = context->registry->timings;
  bool accepted = false;
  auto head = read_http_request_head(*connection, timings.worker_head_limit);
  if (head.ok() && head->has_value()) {
    if (auto url = parse_oauth_callback_request(**head, context->port)) {
      auto channel = std::make_shared<AcceptedChannel>();
      if (context->jobs.try_push(CallbackJob{std::move(*url), AcceptedSender(channel)})) {
        accepted = channel->wait_for(timings.worker_answer_wait).value_or(false);
      }
    }
  }
  write_oauth_callback_response(*connection, accepted);
  close_connection(*connection);
  context->in_flight.fetch_sub(1);
}

void finish_listener(ListenerContext& context, tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (auto listeners = context.registry->listeners.lock(); listeners.ok()) {
    auto& table = **listeners;
    const auto found = table.find(context.port);
    if (found != table.end() && found->second.lease == context.lease &&
        found->second.control == context.control) {
      table.erase(found);
    }
  }
  {
    std::lock_guard lock(context.control->mutex);
    context.control->stopped = true;
  }
  context.control->stopped_changed.notify_all();
  context.jobs.close();
}

// The accept-error back-off: 50 ms doubled for each earlier consecutive failure, capped.
milliseconds accept_retry_delay(const CallbackTimings& timings, std::uint32_t failures) {
  milliseconds delay = timings.accept_retry_base;
  for (std::uint32_t i = 1; i < failures && delay < timings.accept_retry_cap; ++i) delay *= 2;
  return std::min(delay, timings.accept_retry_cap);
}

void run_oauth_callback_listener(const std::shared_ptr<ListenerContext>& context,
                                 const std::shared_ptr<asio::io_context>& io,
                                 const std::shared_ptr<tcp::acceptor>& acceptor) {
  (void)io;  // keeps the acceptor's context alive for the thread's life
  const CallbackTimings& timings = context->registry->timings;
  std::uint32_t accept_failures = 0;
  for (;;) {
    if (context->control->stop_requested.load()) break;

    if (auto job = context->jobs.try_pop()) {
      job->reply.send(deliver_oauth_callback(*context->registry, context->sink, job->url));
      continue;
    }

    auto connection = std::make_shared<CallbackConnection>();
    tcp::endpoint peer;
    boost::system::error_code accept_error;
    acceptor->accept(connection->socket, peer, accept_error);
    if (accept_error == asio::error::would_block || accept_error == asio::error::try_again) {
      accept_failures = 0;
      context->jobs.wait_for_job(timings.accept_idle);
      continue;
    }
    if (accept_error) {
      if (accept_failures != std::numeric_limits<std::uint32_t>::max()) ++accept_failures;
      const milliseconds delay = accept_retry_delay(timings, accept_failures);
      if (accept_failures == 1 || accept_failures == 10 || accept_failures % 100 == 0) {
        log_warning("OAuth callback listener accept failed",
                    {text_field("error", accept_error.message()), display_field("port", context->port),
                     display_field("consecutive_accept_failures", accept_failures),
                     display_field("retry_ms", delay.count())});
      }
      const Clock::time_point until = Clock::now() + delay;
      while (!context->control->stop_requested.load() && Clock::now() < until) {
        std::this_thread::sleep_for(std::min<Clock::duration>(timings.accept_idle, until - Clock::now()));
      }
      continue;
    }
    accept_failures = 0;
    if (!peer.address().is_loopback()) {
      close_connection(*connection);
      continue;
    }

    if (context->in_flight.fetch_add(1) >= kMaxWorkers) {
      context->in_flight.fetch_sub(1);
      serve_on_listener_thread(*context, *connection);
      continue;
    }
    Status started = platform::start_detached_thread(
        thread_name("oauth-request-", context->port),
        [context, connection] { run_oauth_callback_worker(context, connection); });
    if (!started.ok()) {
      context->in_flight.fetch_sub(1);
      log_warning("OAuth callback worker could not start",
                  {text_field("error", started.error().message()), display_field("port", context->port)});
      close_connection(*connection);
    }
  }
  finish_listener(*context, *acceptor);
}

Result<std::shared_ptr<tcp::acceptor>> bind_loopback(asio::io_context& io, std::uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
#ifndef _WIN32
  // The listener closes every browser connection itself, which leaves them in TIME_WAIT on its
  // port; without this the next sign-in within a minute could not bind that port again. A port
  // another socket listens on stays refused. (On Windows the option would let another socket
  // steal a bound port, so it stays off there.)
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor->listen(kListenBacklog, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return Error(ec.message());
  }
  return acceptor;
}

}  // namespace

std::optional<std::uint64_t> parse_positive_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

void AcceptedChannel::send(bool accepted) {
  {
    std::lock_guard lock(mutex_);
    if (value_ || closed_) return;
    value_ = accepted;
  }
  changed_.notify_all();
}

void AcceptedChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<bool> AcceptedChannel::wait_for(milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return value_.has_value() || closed_; });
  return value_;
}

AcceptedSender& AcceptedSender::operator=(AcceptedSender&& other) noexcept {
  if (this != &other) {
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

AcceptedSender::~AcceptedSender() {
  if (channel_) channel_->close();
}

void AcceptedSender::send(bool accepted) {
  if (!channel_) return;
  channel_->send(accepted);
  channel_.reset();
}

OrderedJson oauth_callback_lease_to_json(const OAuthCallbackLease& lease) {
  OrderedJson json = OrderedJson::object();
  json["port"] = lease.port;
  json["lease"] = std::to_string(lease.lease);
  return json;
}

void on_main_page_load(OAuthServerRegistry& registry) {
  if (registry.frontend_generation.fetch_add(1) + 1 == 0) registry.frontend_generation.fetch_add(1);
}

bool stop_listener_and_wait(CallbackListenerControl& control, milliseconds limit) {
  control.stop_requested.store(true);
  std::unique_lock lock(control.mutex);
  // Whole milliseconds, rounded up, from now.
  const Clock::time_point deadline = Clock::now() + std::chrono::ceil<milliseconds>(limit);
  control.stopped_changed.wait_until(lock, deadline, [&] { return control.stopped; });
  return control.stopped;
}

Result<OAuthCallbackLease> start_oauth_callback_listener(const std::shared_ptr<OAuthServerRegistry>& registry,
                                                         CallbackEventSink sink,
                                                         const std::vector<std::uint16_t>& ports,
                                                         std::string_view expected_frontend_generation) {
  if (ports.empty() || std::find(ports.begin(), ports.end(), 0) != ports.end()) {
    return Error("OAuth callback ports are invalid");
  }
  auto gate = registry->startup_gate.lock();
  if (!gate.ok()) return Error("OAuth callback startup gate is unavailable");

  const auto expected = parse_positive_decimal(expected_frontend_generation);
  if (!expected) return Error("OAuth frontend generation is invalid");
  if (*expected != registry->frontend_generation.load()) {
    return Error("OAuth listener start belongs to an obsolete WebView");
  }

  std::vector<std::pair<std::uint16_t, std::shared_ptr<CallbackListenerControl>>> earlier;
  {
    auto listeners = registry->listeners.lock();
    if (!listeners.ok()) return Error("OAuth callback registry is unavailable");
    for (const auto& [port, entry] : **listeners) {
      if (std::find(ports.begin(), ports.end(), port) != ports.end())
        earlier.emplace_back(port, entry.control);
    }
  }
  std::sort(earlier.begin(), earlier.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const milliseconds stop_budget = registry->timings.stop_wait;
  const Clock::time_point deadline = Clock::now() + stop_budget;
  std::vector<std::string> still_running;
  for (const auto& [port, control] : earlier) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    if (!stop_listener_and_wait(*control, std::chrono::duration_cast<milliseconds>(left))) {
      still_running.push_back(std::to_string(port));
    }
  }
  if (!still_running.empty()) {
    return Error(fmt::format("Previous OAuth callback listeners on ports {} did not stop within {}ms total",
                             fmt::join(still_running, ","), stop_budget.count()));
  }

  auto io = std::make_shared<asio::io_context>();
  std::shared_ptr<tcp::acceptor> acceptor;
  Error last_error;
  for (std::uint16_t port : ports) {
    auto bound = bind_loopback(*io, port);
    if (bound.ok()) {
      acceptor = std::move(*bound);
      break;
    }
    last_error = std::move(bound).error();
  }
  if (!acceptor) return last_error;

  auto control = std::make_shared<CallbackListenerControl>();
  const std::uint64_t lease = next_nonzero(registry->next_lease);

  boost::system::error_code ec;
  const tcp::endpoint local = acceptor->local_endpoint(ec);
  if (ec) {
    acceptor->close(ec);
    return Error(ec.message());
  }
  const std::uint16_t port = local.port();
  {
    auto listeners = registry->listeners.lock();
    if (!listeners.ok()) {
      acceptor->close(ec);
      return Error("OAuth callback registry is unavailable");
    }
    (**listeners)[port] = CallbackListenerEntry{control, lease};
  }

  auto forget_entry = [&] {
    if (auto listeners = registry->listeners.lock(); listeners.ok()) {
      auto found = (*listeners)->find(port);
      if (found != (*listeners)->end() && found->second.lease == lease) (*listeners)->erase(found);
    }
    boost::system::error_code ignored;
    acceptor->close(ignored);
  };
  acceptor->non_blocking(true, ec);
  if (ec) {
    forget_entry();
    return Error(ec.message());
  }
  auto context = std::make_shared<ListenerContext>();
  context->registry = registry;
  context->sink = std::move(sink);
  context->control = control;
  context->port = port;
  context->lease = lease;
  Status started = platform::start_detached_thread(
      thread_name("oauth-callback-", port),
      [context, io, acceptor] { run_oauth_callback_listener(context, io, acceptor); });
  if (!started.ok()) {
    forget_entry();
    return std::move(started).error();
  }
  return OAuthCallbackLease{port, lease};
}

Status cancel_oauth_callback_listener(OAuthServerRegistry& registry, std::uint16_t port,
                                      std::string_view lease_text) {
  const auto lease = parse_positive_decimal(lease_text);
  if (!lease) return Error("OAuth callback lease is invalid");
  std::shared_ptr<CallbackListenerControl> control;
  {
    auto listeners = registry.listeners.lock();
    if (!listeners.ok()) return Error("OAuth callback registry is unavailable");
    const auto found = (*listeners)->find(port);
    if (found != (*listeners)->end() && found->second.lease == *lease) control = found->second.control;
  }
  if (!control) return {};
  if (stop_listener_and_wait(*control, registry.timings.stop_wait)) return {};
  return Error(fmt::format("OAuth callback listener on port {} did not stop within {}ms", port,
                           registry.timings.stop_wait.count()));
}

bool deliver_oauth_callback(OAuthServerRegistry& registry, const CallbackEventSink& sink,
                            const std::string& url) {
  const std::uint64_t id = next_nonzero(registry.next_delivery_id);
  auto channel = std::make_shared<AcceptedChannel>();
  {
    auto pending = registry.pending_deliveries.lock();
    if (!pending.ok()) return false;
    (*pending)->insert_or_assign(id, AcceptedSender(channel));
  }
  auto forget = [&] {
    if (auto pending = registry.pending_deliveries.lock(); pending.ok()) (*pending)->erase(id);
  };

  OrderedJson payload = OrderedJson::object();
  payload["url"] = url;
  payload["deliveryId"] = std::to_string(id);
  Status emitted = sink ? sink(payload) : Status(Error("no event sink"));
  if (!emitted.ok()) {
    log_warning("OAuth callback event delivery failed", {text_field("error", emitted.error().message())});
    forget();
    return false;
  }
  const std::optional<bool> answer = channel->wait_for(registry.timings.delivery_wait);
  forget();
  return answer.value_or(false);
}

Status acknowledge_oauth_callback(OAuthServerRegistry& registry, std::string_view delivery_id,
                                  bool accepted) {
  const auto id = parse_positive_decimal(delivery_id);
  if (!id) return Error("OAuth callback delivery ID is invalid");
  std::optional<AcceptedSender> sender;
  {
    auto pending = registry.pending_deliveries.lock();
    if (!pending.ok()) return Error("OAuth callback acknowledgement registry is unavailable");
    auto found = (*pending)->find(*id);
    if (found == (*pending)->end()) return Error("OAuth callback delivery is no longer pending");
    sender.emplace(std::move(found->second));
    (*pending)->erase(found);
  }
  sender->send(accepted);
  return {};
}

Result<std::string> read_frontend_generation(const OAuthServerRegistry& registry) {
  const std::uint64_t generation = registry.frontend_generation.load();
  if (generation == 0) return Error("OAuth frontend generation is not initialized");
  return std::to_string(generation);
}

}  // namespace corvane::client::oauth
