// The link broker's shared state: the pipe name and bootstrap capability published in the
// descriptor, the session capabilities it issued and the token requests waiting for the web
// interface. Created once at set-up, kept in `AppState::broker` and by the listener for the life
// of the process.
//
// Locks: each registry has a mutex of its own, held for one table operation and never together
// with another lock or across a wait. Endpoint, capability and timings never change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/poisonable_mutex.h"
#include "shared_helpers/pending_broker_requests.h"

namespace corvane::client {

inline constexpr std::string_view kBrokerPipePrefix = "\\\\.\\pipe\\corvane-link-cvcli-";
inline constexpr std::string_view kBrokerDescriptorFileName = "cvcli_broker.json";
inline constexpr std::string_view kLinkBrokerLogTarget = "corvane_vpn_client_lib::link_broker";

// The broker's time bounds; tests shorten them.
struct LinkBrokerTimings {
  // Pause before the listener starts again after a failure of the pipe.
  std::chrono::milliseconds listener_restart_delay{1000};
  // The whole read of one request line; a client that sends nothing loses its connection.
  std::chrono::milliseconds request_read_timeout{10000};
  // How long a "get_access_token" waits for the web interface.
  std::chrono::milliseconds token_wait{20000};
  // How long the model proxy's refresh waits for the web interface.
  std::chrono::milliseconds llm_refresh_wait{35000};
  // The write of one response.
  std::chrono::milliseconds response_write_timeout{10000};
  // While every instance of the pipe serves a connection, how often the listener tries again to
  // put up the next one.
  std::chrono::milliseconds full_pipe_retry{50};
};

// The broker pipe's bound of instances: 64 connections served at once (as many as token requests
// may wait), and the instance that listens for the next client.
inline constexpr std::uint32_t kMaxBrokerPipeInstances = 65;

// What travels through a reply slot: a token with its expiry (Unix seconds), or an error code.
struct IssuedToken {
  std::string token;
  std::int64_t expires_at = 0;
};
using TokenOutcome = std::variant<IssuedToken, std::string>;

// A one-shot reply slot. The sending side sits in the token-request registry; dropping it without
// a value closes the slot, which the waiter sees at once. Either side may be used on any thread.
class TokenReplySlot {
 public:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, TokenOutcome)>;

  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        channel_ = std::move(other.channel_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Hands the outcome to the waiter (dropped when the waiter is gone); the sender is used up.
    void send(TokenOutcome outcome);

   private:
    void close();
    std::shared_ptr<Channel> channel_;
  };

  explicit TokenReplySlot(const boost::asio::any_io_executor& executor)
      : channel_(std::make_shared<Channel>(executor, 1)) {}

  Sender sender() const { return Sender(channel_); }
  // The outcome, or nothing when the slot was closed without a value or `timeout` passed first.
  boost::asio::awaitable<std::optional<TokenOutcome>> wait(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<Channel> channel_;
};

// One request waiting for the web interface.
struct PendingTokenRequest {
  std::uint64_t auth_generation = 0;
  TokenReplySlot::Sender reply;
};
using TokenRequestRegistry = PoisonableMutex<PendingBrokerRequests<PendingTokenRequest>>;

// One issued session capability.
struct BrokerSession {
  std::optional<std::string> subject;
  std::chrono::steady_clock::time_point last_use;
  std::uint64_t auth_generation = 0;
  std::uint64_t sign_ins = 0;  // AppState::sign_ins when it was taken
  bool issued_signed_out = false;
};
inline constexpr std::size_t kMaxBrokerSessions = 64;
using BrokerSessionRegistry = PoisonableMutex<std::map<std::string, BrokerSession, std::less<>>>;

struct BrokerState {
  std::string endpoint;
  std::string bootstrap_capability;
  BrokerSessionRegistry sessions;
  TokenRequestRegistry token_requests;
  LinkBrokerTimings timings;
  // Pipe instances of the endpoint that this process holds (waiting or connected).
  std::atomic<std::uint32_t> live_instances{0};
};

// Three version-4 UUIDs from the system's secure random source, each as 32 lower-case hex digits
// without hyphens, joined: 96 characters.
std::string new_bootstrap_capability();

// A fresh state: "\\.\pipe\corvane-link-cvcli-" and a version-4 UUID as 32 hex digits, a new
// bootstrap capability, empty registries.
std::shared_ptr<BrokerState> new_broker_state(LinkBrokerTimings timings = {});

}  // namespace corvane::client
