// The native end of the browser sign-in: loopback HTTP listeners that receive the identity
// provider's redirect to "/callback" and hand each callback URL to the web interface, which
// answers whether it accepts it. The browser gets the success page only for an accepted
// callback; everything else is answered "404 Not Found".
//
// Any local program can connect to the callback port, so each running listener serves every
// connection at once and concurrently on one thread of its own ("oauth-request-<port>", a
// net::LoopbackRequestListener), each connection bounded on its own: idle or stray connections
// never hold up the browser's callback. A second thread ("oauth-callback-<port>") delivers the
// callbacks to the web interface one at a time, in arrival order (a callback whose connection
// gave up waiting is skipped), and answers their connections.
// Every listener carries a lease: only a cancel that presents it stops the listener. A start must carry the
// current frontend generation, which changes every time the main window loads a page, so a reloaded page
// cannot start a listener with a generation it read before the reload.
//
// All operations here block; the commands run them on the blocking pool. The registry's locks
// are held only to read or change their tables, never while emitting or waiting, and never two
// at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace corvane::client::oauth {

// The time values of the listener; tests shorten them.
struct CallbackTimings {
  std::chrono::milliseconds stop_wait{1000};         // a start or cancel waits this long for a stop
  std::chrono::milliseconds accept_idle{50};         // the listener thread's pause when no callback waits
  std::chrono::milliseconds accept_retry_base{50};   // first back-off after an accept error
  std::chrono::milliseconds accept_retry_cap{2000};  // longest back-off
  std::chrono::milliseconds head_limit{2000};        // a connection's head read, and writing its reply
  std::chrono::milliseconds answer_wait{9000};       // a connection's wait for its delivery's result
  std::chrono::milliseconds delivery_wait{8000};     // the wait for the web interface's answer
};

// Hands the payload of "oauth://url" ({"url","deliveryId"}) to the web interface.
using CallbackEventSink = std::function<Status(const OrderedJson& payload)>;

// The digits of a positive 64-bit number: an optional "+" and ASCII digits, value 1 and up.
std::optional<std::uint64_t> parse_positive_decimal(std::string_view text);

// A one-shot channel for the accepted flag. The receiver learns when the sending end is gone
// without a value.
class AcceptedChannel {
 public:
  void send(bool accepted);
  void close();
  // The value, or nothing when the sender closed or the wait ran out.
  std::optional<bool> wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> value_;
  bool closed_ = false;
};

// The sending end: dropping it without sending closes the channel.
class AcceptedSender {
 public:
  explicit AcceptedSender(std::shared_ptr<AcceptedChannel> channel) : channel_(std::move(channel)) {}
  AcceptedSender(AcceptedSender&& other) noexcept = default;
  AcceptedSender& operator=(AcceptedSender&& other) noexcept;
  AcceptedSender(const AcceptedSender&) = delete;
  AcceptedSender& operator=(const AcceptedSender&) = delete;
  ~AcceptedSender();
  void send(bool accepted);

 private:
  std::shared_ptr<AcceptedChannel> channel_;
};

// Shared by a listener thread, its registry entry and whoever stops it.
struct CallbackListenerControl {
  std::atomic<bool> stop_requested{false};
  std::mutex mutex;
  std::condition_variable stopped_changed;
  bool stopped = false;
};

struct CallbackListenerEntry {
  std::shared_ptr<CallbackListenerControl> control;
  std::uint64_t lease = 0;
};

// The result of a start: {"port": number, "lease": "<digits>"}.
struct OAuthCallbackLease {
  std::uint16_t port = 0;
  std::uint64_t lease = 0;
};
OrderedJson oauth_callback_lease_to_json(const OAuthCallbackLease& lease);

// One per process, created at start-up before the main window exists, shared by the commands,
// the page-load hook and every listener thread.
struct OAuthServerRegistry {
  PoisonableMutex<std::map<std::uint16_t, CallbackListenerEntry>> listeners;
  PoisonableMutex<std::map<std::uint64_t, AcceptedSender>> pending_deliveries;
  std::atomic<std::uint64_t> next_delivery_id{0};
  std::atomic<std::uint64_t> frontend_generation{0};
  std::atomic<std::uint64_t> next_lease{0};
  PoisonableMutex<> startup_gate;
  CallbackTimings timings;
};

// The page-load hook: a page load started in the main web view makes a new frontend generation
// (never 0 once the first page has started loading).
void on_main_page_load(OAuthServerRegistry& registry);

// Starts a listener on the first port of `ports` that can be bound on 127.0.0.1, after stopping
// earlier listeners on any listed port.
Result<OAuthCallbackLease> start_oauth_callback_listener(const std::shared_ptr<OAuthServerRegistry>& registry,
                                                         CallbackEventSink sink,
                                                         const std::vector<std::uint16_t>& ports,
                                                         std::string_view expected_frontend_generation);

// Stops the port's listener when `lease` is its lease; succeeds without doing anything when the
// port has no listener of that lease.
Status cancel_oauth_callback_listener(OAuthServerRegistry& registry, std::uint16_t port,
                                      std::string_view lease);

// Requests the stop and waits until the listener reports itself stopped or `limit` passes.
bool stop_listener_and_wait(CallbackListenerControl& control, std::chrono::milliseconds limit);

// Hands one callback URL to the web interface and waits for its answer (at most the registry's
// delivery wait): true only when it arrived in time and was "accepted".
bool deliver_oauth_callback(OAuthServerRegistry& registry, const CallbackEventSink& sink,
                            const std::string& url);

// The web interface's answer to one delivery.
Status acknowledge_oauth_callback(OAuthServerRegistry& registry, std::string_view delivery_id, bool accepted);

// The current frontend generation in decimal digits; fails before the first page load.
Result<std::string> read_frontend_generation(const OAuthServerRegistry& registry);

}  // namespace corvane::client::oauth
