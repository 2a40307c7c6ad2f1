/*
 * Turns a browser's sign-in redirect on a loopback port into a yes or no from the web interface. A
 * start stops earlier listeners on the listed ports, binds one, records it under a fresh lease and
 * launches two detached threads that share one ListenerContext. The connections' thread parses
 * request heads and queues the callbacks; the listener thread passes those still awaited to the
 * sink under a delivery ID, then blocks until an acknowledgement with that ID fills the channel or
 * the wait ends. Stopping goes through the shared control: a flag is set, and the listener thread
 * cleans up and reports back.
 */
#include "oauth_callback/callback_listener.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/utf8.h"
#include "files/logging.h"
#include "net/loopback_request_listener.h"
#include "oauth_callback/callback_request.h"
#include "platform/thread.h"

namespace corvane::client::oauth {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "corvane_vpn_client::oauth_callback";
// Every queued callback holds a connection, so the queue is bounded by the connections.
constexpr std::size_t kJobQueueCapacity = net::RequestListenerLimits{}.max_connections;

void log_warning(std::string_view message, std::initializer_list<LogField> fields) {
  log_event(LogLevel::warn, kLogTarget, message, fields);
}

// The next value of a counter that never hands out 0.
std::uint64_t next_nonzero(std::atomic<std::uint64_t>& counter) {
  for (;;) {
    // fetch_add returns the old value, so the + 1 gives this caller's own number. After 2^64 - 1
    // the sum wraps to 0 and the loop takes the next one, 1. Relaxed order is enough because only
    // uniqueness matters.
    const std::uint64_t value = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (value != 0) return value;
  }
}

// A callback URL waiting for the listener thread, with the connection's reply.
struct CallbackJob {
  std::string url;
  net::RequestReply reply;
};

// Jobs from the connections to the listener thread: at most kJobQueueCapacity waiting; once
// closed, queued jobs are dropped (their connections get 404) and later pushes fail.
class JobQueue {
 public:
  bool try_push(CallbackJob& job) {
    std::lock_guard lock(mutex_);
    // The job is moved from only after this check, so on failure the caller still owns the reply
    // and answers 404 by dropping it.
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
    // The predicate is tested before sleeping, so a job pushed between try_pop and this call is
    // not slept through.
    arrived_.wait_for(lock, limit, [&] { return !jobs_.empty() || closed_; });
  }

  void close() {
    std::deque<CallbackJob> dropped;
    {
      std::lock_guard lock(mutex_);
      // Closing and emptying happen under one lock, so no push can slip in between and leave a job
      // stranded in the queue.
      closed_ = true;
      dropped.swap(jobs_);
    }
    // The dropped replies are given up here, outside the lock: their connections get 404.
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<CallbackJob> jobs_;
  bool closed_ = false;
};

// What a listener thread and its connections share.
struct ListenerContext {
  std::shared_ptr<OAuthServerRegistry> registry;
  CallbackEventSink sink;
  // The registry entry holds the same control, which lets a start or cancel request the stop
  // without reaching this context.
  std::shared_ptr<CallbackListenerControl> control;
  std::shared_ptr<net::LoopbackRequestListener> network;
  std::uint16_t port = 0;
  std::uint64_t lease = 0;
  JobQueue jobs;
};

std::string thread_name(std::string_view prefix, std::uint16_t port) {
  return fmt::format("{}{}", prefix, port);
}

// On the connections' thread, for each request head: a callback to this listener goes to the
// listener thread's queue; anything else (and a callback finding the queue full or closed) is
// answered 404 at once by dropping its reply.
void queue_callback(ListenerContext& context, net::RequestHead head, net::RequestReply reply) {
  if (!head.complete || !is_valid_utf8(head.bytes)) return;
  auto url = parse_oauth_callback_request(head.bytes, context.port);
  if (!url) return;
  CallbackJob job{std::move(*url), std::move(reply)};
  (void)context.jobs.try_push(job);
}

net::RequestListenerLimits connection_limits(const CallbackTimings& timings) {
  // max_connections keeps its default here, the value kJobQueueCapacity is taken from; changing it
  // here would break that bound.
  net::RequestListenerLimits limits;
  limits.head_timeout = timings.head_limit;
  // By default this is 9000 ms against a delivery_wait of 8000 ms, so a callback delivered at once
  // is still awaited when its answer comes at the last moment.
  limits.answer_timeout = timings.answer_wait;
  limits.write_timeout = timings.head_limit;
  limits.max_head_bytes = kMaxRequestHeadBytes;
  limits.accept_retry_base = timings.accept_retry_base;
  limits.accept_retry_cap = timings.accept_retry_cap;
  return limits;
}

void log_accept_failure(std::uint16_t port, const std::string& error, std::uint32_t failures,
                        milliseconds retry) {
  // Thins out a long run of failures: the 1st, 10th, 100th, 200th and so on are logged, while the
  // 2nd or the 150th is not.
  if (failures == 1 || failures == 10 || failures % 100 == 0) {
    log_warning(
        "OAuth callback listener accept failed",
        {text_field("error", error), display_field("port", port),
         display_field("consecutive_accept_failures", failures), display_field("retry_ms", retry.count())});
  }
}

// The connections' thread: serves every connection of the port until the listener stops.
void run_oauth_callback_connections(const std::shared_ptr<ListenerContext>& context) {
  ListenerContext* shared = context.get();  // held by this thread for as long as serve() runs
  const std::uint16_t port = context->port;
  context->network->serve(
      [shared](net::RequestHead head, net::RequestReply reply) {
        queue_callback(*shared, std::move(head), std::move(reply));
      },
      connection_limits(context->registry->timings), oauth_callback_response(false), std::nullopt,
      [port](const std::string& error, std::uint32_t failures, milliseconds retry) {
        log_accept_failure(port, error, failures, retry);
      });
}

// Runs on the listener thread as its last act. The port is closed and the entry removed before
// `stopped` is set, because a start waiting on that flag goes straight on to bind the port and add
// its own entry. If the registry lock fails, only the removal is skipped and waiters are still
// released.
void finish_listener(ListenerContext& context) {
  // Once stop() returns the port is closed and can be bound again.
  context.network->stop();
  if (auto listeners = context.registry->listeners.lock(); listeners.ok()) {
    auto& table = **listeners;
    const auto found = table.find(context.port);
    // The port may already belong to a newer listener, so the entry is erased only if it is this
    // one's.
    if (found != table.end() && found->second.lease == context.lease &&
        found->second.control == context.control) {
      table.erase(found);
    }
  }
  {
    // Set under the mutex so that a waiter that has just seen `stopped` as false cannot miss the
    // notification before it sleeps.
    std::lock_guard lock(context.control->mutex);
    context.control->stopped = true;
  }
  context.control->stopped_changed.notify_all();
  context.jobs.close();
}

// The listener thread: delivers the queued callbacks one at a time and answers their
// connections, until a stop is requested.
void run_oauth_callback_listener(const std::shared_ptr<ListenerContext>& context) {
  const CallbackTimings& timings = context->registry->timings;
  for (;;) {
    // Tested before each job, so callbacks still queued at a stop are not delivered;
    // finish_listener drops them. A stop requested during a delivery is noticed once that delivery
    // returns.
    if (context->control->stop_requested.load()) break;
    if (auto job = context->jobs.try_pop()) {
      // A connection that gave up waiting is not delivered for.
      if (!job->reply.awaited()) continue;
      const bool accepted = deliver_oauth_callback(*context->registry, context->sink, job->url);
      job->reply.send(oauth_callback_response(accepted));
      continue;
    }
    // A stop request does not wake this wait, so accept_idle is also roughly how long an idle
    // listener takes to notice one.
    context->jobs.wait_for_job(timings.accept_idle);
  }
  finish_listener(*context);
}

}  // namespace

// Accepts "7", "+7" and "007" as 7; "", "+", "++7", "-7", " 7" and "0" give nothing.
std::optional<std::uint64_t> parse_positive_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161, digit 5 passes and
    // gives exactly 2^64 - 1, while for digit 6 the limit drops to 1844674407370955160 and the
    // number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

void AcceptedChannel::send(bool accepted) {
  {
    std::lock_guard lock(mutex_);
    // The first value stands; a later send, or one after close, changes nothing.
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
  // A value sent before the close is still returned; an empty result means that the channel closed
  // without one or that the time ran out.
  return value_;
}

AcceptedSender& AcceptedSender::operator=(AcceptedSender&& other) noexcept {
  if (this != &other) {
    // The channel being replaced loses its sender here, so its receiver must be told or it would
    // wait out its whole limit.
    if (channel_) channel_->close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

AcceptedSender::~AcceptedSender() {
  // A moved-from sender holds no channel, so moving one out of the pending table and erasing the
  // leftover does not close the channel.
  if (channel_) channel_->close();
}

void AcceptedSender::send(bool accepted) {
  if (!channel_) return;
  channel_->send(accepted);
  // Letting go of the channel makes a second send do nothing.
  channel_.reset();
}

OrderedJson oauth_callback_lease_to_json(const OAuthCallbackLease& lease) {
  OrderedJson json = OrderedJson::object();
  json["port"] = lease.port;
  // Sent as digits because a JavaScript number is exact only up to 2^53; a cancel passes the same
  // text back through parse_positive_decimal.
  json["lease"] = std::to_string(lease.lease);
  return json;
}

void on_main_page_load(OAuthServerRegistry& registry) {
  // When the counter wraps to 0 a second step makes it 1, since 0 stands for "no page loaded yet".
  if (registry.frontend_generation.fetch_add(1) + 1 == 0) registry.frontend_generation.fetch_add(1);
}

bool stop_listener_and_wait(CallbackListenerControl& control, milliseconds limit) {
  // The request stays set even if the wait below runs out, so the listener still stops later.
  control.stop_requested.store(true);
  std::unique_lock lock(control.mutex);
  // Whole milliseconds, rounded up, from now.
  const Clock::time_point deadline = Clock::now() + std::chrono::ceil<milliseconds>(limit);
  // A listener that has already stopped is recognised at once, even with a limit of zero.
  control.stopped_changed.wait_until(lock, deadline, [&] { return control.stopped; });
  return control.stopped;
}

Result<OAuthCallbackLease> start_oauth_callback_listener(const std::shared_ptr<OAuthServerRegistry>& registry,
                                                         CallbackEventSink sink,
                                                         const std::vector<std::uint16_t>& ports,
                                                         std::string_view expected_frontend_generation) {
  // Port 0 would let the system choose any free port, not one of the listed ones.
  if (ports.empty() || std::find(ports.begin(), ports.end(), 0) != ports.end()) {
    return Error("OAuth callback ports are invalid");
  }
  // Held until the function returns, so starts run one after another and cannot race for the same
  // ports. The generation is compared after this wait, so a start that queued behind another is
  // judged by the generation current at its turn.
  auto gate = registry->startup_gate.lock();
  if (!gate.ok()) return Error("OAuth callback startup gate is unavailable");

  const auto expected = parse_positive_decimal(expected_frontend_generation);
  if (!expected) return Error("OAuth frontend generation is invalid");
  if (*expected != registry->frontend_generation.load()) {
    return Error("OAuth listener start belongs to an obsolete WebView");
  }

  // The controls are copied out so that the waiting is done without the registry lock.
  // finish_listener takes that lock before it reports the stop, so holding it here would make each
  // wait run out.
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
  // One deadline covers all earlier listeners: with 1000 ms, if the first takes 700 ms the second
  // has 300 ms left. Once it has passed, the remaining ones are still asked to stop, with a zero
  // wait.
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

  std::shared_ptr<net::LoopbackRequestListener> network;
  Error last_error;
  for (std::uint16_t port : ports) {
    auto bound = net::LoopbackRequestListener::bind({port});
    if (bound.ok()) {
      network = std::move(*bound);
      break;
    }
    // The port list is not empty, so if nothing was bound this holds the error of the last port
    // tried.
    last_error = std::move(bound).error();
  }
  if (!network) return last_error;

  auto control = std::make_shared<CallbackListenerControl>();
  const std::uint64_t lease = next_nonzero(registry->next_lease);
  const std::uint16_t port = network->port();
  {
    // The entry goes in before the threads start, so the listener thread's clean-up finds it
    // however soon it runs.
    auto listeners = registry->listeners.lock();
    if (!listeners.ok()) {
      network->stop();
      return Error("OAuth callback registry is unavailable");
    }
    (**listeners)[port] = CallbackListenerEntry{control, lease};
  }

  // Undoes the registration when a thread cannot be started. Without a listener thread
  // finish_listener does not run, so the entry and the bound port must be given up here.
  auto forget_entry = [&] {
    if (auto listeners = registry->listeners.lock(); listeners.ok()) {
      auto found = (*listeners)->find(port);
      if (found != (*listeners)->end() && found->second.lease == lease) (*listeners)->erase(found);
    }
    network->stop();
  };
  auto context = std::make_shared<ListenerContext>();
  context->registry = registry;
  context->sink = std::move(sink);
  context->control = control;
  context->network = network;
  context->port = port;
  context->lease = lease;
  // Each thread's lambda owns a reference to the context, which keeps it and the registry alive
  // after this function returns. Callbacks that arrive before the second thread runs wait in the
  // queue.
  Status served = platform::start_detached_thread(thread_name("oauth-request-", port),
                                                  [context] { run_oauth_callback_connections(context); });
  if (!served.ok()) {
    forget_entry();
    return std::move(served).error();
  }
  Status started = platform::start_detached_thread(thread_name("oauth-callback-", port),
                                                   [context] { run_oauth_callback_listener(context); });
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
    // A cancel with lease 3 leaves a listener with lease 4 on the same port alone. The control is
    // copied so that the wait below happens after the registry lock is released.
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
    // The sender is stored before the sink is called, so an answer that arrives while the sink is
    // still running finds its delivery.
    auto pending = registry.pending_deliveries.lock();
    if (!pending.ok()) return false;
    (*pending)->insert_or_assign(id, AcceptedSender(channel));
  }
  auto forget = [&] {
    // Does nothing if the acknowledgement has already taken the entry out.
    if (auto pending = registry.pending_deliveries.lock(); pending.ok()) (*pending)->erase(id);
  };

  OrderedJson payload = OrderedJson::object();
  payload["url"] = url;
  payload["deliveryId"] = std::to_string(id);
  Status emitted = sink ? sink(payload) : Status(Error("no event sink"));
  if (!emitted.ok()) {
    // Logs the sink's error but not the URL, whose query carries the sign-in code and state.
    log_warning("OAuth callback event delivery failed", {text_field("error", emitted.error().message())});
    forget();
    return false;
  }
  const std::optional<bool> answer = channel->wait_for(registry.timings.delivery_wait);
  // After a timeout this removes the entry, so a later acknowledgement is told that the delivery
  // is no longer pending.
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
    // Taking the sender out of the table means a delivery can be answered once; a second
    // acknowledgement with the same ID gets the error above. The value is sent after the lock is
    // released.
    sender.emplace(std::move(found->second));
    (*pending)->erase(found);
  }
  sender->send(accepted);
  return {};
}

Result<std::string> read_frontend_generation(const OAuthServerRegistry& registry) {
  const std::uint64_t generation = registry.frontend_generation.load();
  // Reporting "0" would be no use to a caller, because parse_positive_decimal refuses it when a
  // listener is started.
  if (generation == 0) return Error("OAuth frontend generation is not initialized");
  return std::to_string(generation);
}

}  // namespace corvane::client::oauth
