// One broker connection: the request line, the checks in their order and the one response.
#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/this_coro.hpp>

#include "app/client_events.h"
#include "base/hex.h"
#include "files/logging.h"
#include "link_broker/broker_protocol.h"
#include "link_broker/broker_sessions.h"
#include "link_broker/link_broker.h"
#include "link_broker/token_requests.h"
#include "platform/os_error.h"
#include "platform/user_accounts.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

// Upper bound for one read from the pipe. A longer request line is gathered over several reads.
constexpr std::size_t kReadChunkBytes = 8192;
constexpr std::string_view kOperationLaunch = "launch";
constexpr std::string_view kOperationStatus = "status";
constexpr std::string_view kOperationGetAccessToken = "get_access_token";

// Rounds up, so zero means only that the deadline has passed: 0.3 ms left gives 1 ms, where a
// truncating cast would give 0 and end the read early.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

// The bytes up to and including the first line feed, or up to the end of the stream; at most
// one byte more than a request may have, so an oversized line is recognised as such.
asio::awaitable<Result<std::string>> read_request_line(platform::PipeStream& stream,
                                                       std::chrono::milliseconds timeout) {
  // One deadline covers the whole line. Each read gets only the time still left, so a client
  // sending a byte at a time cannot extend its stay.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  std::array<char, kReadChunkBytes> buffer{};
  while (line.size() <= kMaxBrokerRequestBytes) {
    const auto left = remaining(deadline);
    if (left.count() == 0) co_return platform::make_os_error(platform::os_error::kTimeout);
    // The cap is one byte past the limit: with 1048570 bytes held, at most 7 more are asked for.
    // The line can thus reach 1048577 bytes, which ends the loop and which serve() rejects by
    // size.
    const std::size_t want = std::min(buffer.size(), kMaxBrokerRequestBytes + 1 - line.size());
    auto n = co_await stream.read_some(std::span<char>(buffer.data(), want), left);
    if (!n) co_return std::move(n).error();
    // End of stream is not an error here. What arrived without a line feed is still returned as
    // the line, and it is empty if the client sent nothing.
    if (*n == 0) break;
    const std::string_view chunk(buffer.data(), *n);
    const std::size_t feed = chunk.find('\n');
    // The line feed is kept and counts towards the size limit. Bytes behind it in the same chunk
    // are dropped, since a connection carries one request.
    if (feed != std::string_view::npos) {
      line.append(chunk.substr(0, feed + 1));
      break;
    }
    line.append(chunk);
  }
  co_return line;
}

BrokerResponse refused(const BrokerRequest& request, std::string_view code, std::string_view message) {
  return broker_error_response(request.request_id, code, message);
}

// Trades the bootstrap capability for a session capability tied to the given generation and
// sign-in. It does not require a signed-in user, so a client may launch first and learn the
// sign-in state through "status".
BrokerResponse launch(BrokerState& broker, const BrokerRequest& request, std::uint64_t generation,
                      const SignInSnapshot& snapshot) {
  // A missing and a wrong capability get the same answer. The comparison takes constant time so
  // that its duration does not tell how much of a guess matched.
  if (!request.bootstrap_capability ||
      !constant_time_equals(*request.bootstrap_capability, broker.bootstrap_capability)) {
    return refused(request, broker_codes::kSessionChanged, broker_messages::kSessionChanged);
  }
  auto issued = issue_broker_session(broker.sessions, generation, snapshot);
  if (!issued) return refused(request, broker_codes::kBrokerUnavailable, broker_messages::kBrokerUnavailable);
  BrokerResponse response;
  response.request_id = request.request_id;
  response.success = true;
  response.endpoint = broker.endpoint;
  response.capability = std::move(*issued);
  return response;
}

// Asks the web interface for a token and suspends until it answers, the slot closes or the wait
// runs out. The caller has already checked the session, the sign-in and the connection.
asio::awaitable<BrokerResponse> get_access_token(shell::App& app, BrokerState& broker,
                                                 const BrokerRequest& request, std::uint64_t generation) {
  const std::string service = request.service.value_or("");
  const std::string audience = request.audience.value_or("");
  const auto allowed = service_audience(service);
  // The client must name both the service and that service's own audience. An absent value becomes
  // an empty string and is refused like an unknown one.
  if (!allowed || *allowed != audience) {
    co_return refused(request, broker_codes::kAudienceNotAllowed, broker_messages::kAudienceNotAllowed);
  }
  // The sender goes into the registry while this coroutine keeps the waiting side. Registration
  // has to come before the event, because an answer to an id that is not yet pending would be
  // turned away.
  TokenReplySlot slot(co_await asio::this_coro::executor);
  if (!register_pending_broker_request(broker.token_requests.lock(), request.request_id,
                                       PendingTokenRequest{generation, slot.sender()})) {
    co_return refused(request, broker_codes::kBrokerUnavailable, broker_messages::kBrokerUnavailable);
  }
  const TokenRequestEvent event{request.request_id, service, audience, generation,
                                is_sha256_hex(request.rejected_token_sha256)};
  // Without the event no answer will come, so the entry is taken out again instead of staying
  // behind and using up a place.
  if (!emit_token_request(app, event)) {
    remove_pending_token_request(broker.token_requests, request.request_id);
    co_return refused(request, broker_codes::kBrokerUnavailable, broker_messages::kBridgeUnavailable);
  }
  std::optional<TokenOutcome> outcome = co_await slot.wait(broker.timings.token_wait);
  // No outcome means a timeout or a slot closed without a value; both are reported as a timeout.
  // Removing the entry makes a late answer fail, and does nothing if the entry is already gone.
  if (!outcome) {
    remove_pending_token_request(broker.token_requests, request.request_id);
    co_return refused(request, broker_codes::kTokenRefreshFailed, broker_messages::kTokenTimedOut);
  }
  // The string alternative is an error code. It goes to the client as it is, with one fixed
  // message for every code.
  if (const auto* code = std::get_if<std::string>(&*outcome)) {
    co_return refused(request, *code, broker_messages::kNoServiceToken);
  }
  auto& issued = std::get<IssuedToken>(*outcome);
  BrokerResponse response;
  response.request_id = request.request_id;
  response.success = true;
  response.connected = true;
  response.authenticated = true;
  response.audience = audience;
  response.access_token = std::move(issued.token);
  // Stays absent when the expiry cannot be written as a date; the response still succeeds with the
  // token.
  response.expires_at = broker_expiry_text(issued.expires_at);
  co_return response;
}

// The order of the checks decides which code a client sees when several would fail: request shape,
// session, operation, then sign-in and connection.
asio::awaitable<BrokerResponse> answer(shell::App& app, AppState& state, BrokerState& broker,
                                       const BrokerRequest& request) {
  if (!is_usable_broker_request(request)) {
    co_return refused(request, broker_codes::kProtocolError, broker_messages::kInvalidRequest);
  }
  // Read before the sign-in snapshot. If a logout falls between the two, the request holds the
  // older generation, so the change shows up when that value is compared later; the reverse order
  // could pair old claims with the new generation.
  const std::uint64_t generation = state.auth_generation.load(std::memory_order_acquire);
  const SignInSnapshot snapshot = cached_access_token_claims(state);
  // Comes before the session check because a launching client has no session capability yet.
  if (request.operation == kOperationLaunch) co_return launch(broker, request, generation, snapshot);

  if (!check_broker_session(broker.sessions, request.capability, generation, snapshot)) {
    co_return refused(request, broker_codes::kSessionChanged, broker_messages::kSessionChanged);
  }
  const bool connected = read_vpn_connected_flag(state);
  if (request.operation == kOperationGetAccessToken) {
    // A client that is both signed out and disconnected is told about the sign-in first.
    if (!snapshot.signed_in)
      co_return refused(request, broker_codes::kLinkNotLoggedIn, broker_messages::kNotLoggedIn);
    if (!connected)
      co_return refused(request, broker_codes::kLinkNotConnected, broker_messages::kNotConnected);
    co_return co_await get_access_token(app, broker, request, generation);
  }
  // Being signed out or disconnected is no failure here: the response succeeds and carries both
  // facts as flags.
  if (request.operation == kOperationStatus) {
    BrokerResponse response;
    response.request_id = request.request_id;
    response.success = true;
    response.connected = connected;
    response.authenticated = snapshot.signed_in;
    co_return response;
  }
  // Reached only with a valid session; without one, an unknown operation is answered with
  // "SESSION_CHANGED".
  co_return refused(request, broker_codes::kProtocolError, broker_messages::kUnsupportedOperation);
}

// The operation for a log line: one of the broker's own names, never the client's text.
std::string_view logged_operation(std::string_view operation) {
  for (const std::string_view known : {kOperationLaunch, kOperationStatus, kOperationGetAccessToken}) {
    if (operation == known) return known;
  }
  return "unsupported";
}

// An error returned from here means that no complete response was written. A refusal sent to the
// client counts as success, since the exchange was completed.
asio::awaitable<Status> serve(shell::App& app, platform::PipeStream& stream) {
  auto state = app.try_state<AppState>();
  if (!state || !state->broker) co_return Error("Broker state unavailable");
  BrokerState& broker = *state->broker;
  const platform::PipePeer peer = stream.peer();
  // Checked before the first read, so another user's bytes are never read or parsed.
  if (!broker_peer_allowed(peer.uid, platform::current_user_id())) {
    co_return Error("Broker client runs as another user (uid " + std::to_string(peer.uid) + ", process " +
                    std::to_string(peer.pid) + ")");
  }
  auto line = co_await read_request_line(stream, broker.timings.request_read_timeout);
  if (!line) co_return Error("Cannot read Broker request: " + line.error().message());
  // Exactly 1048576 bytes, line feed included, still pass; 1048577 do not.
  if (line->empty() || line->size() > kMaxBrokerRequestBytes) co_return Error("Invalid Broker request size");
  auto request = parse_broker_request(*line);
  if (!request) co_return Error("Invalid Broker request JSON");

  BrokerResponse response = co_await answer(app, *state, broker, *request);
  if (!response.success) {
    log_info(kLinkBrokerLogTarget, "cvcli Broker refused a request",
             {text_field("operation", logged_operation(request->operation)),
              text_field("code", response.error ? response.error->code : std::string()),
              display_field("pid", peer.pid)});
  }
  std::string bytes = encode_broker_response(response);
  // The encoder adds no line end, and the protocol's response is one line.
  bytes.push_back('\n');
  if (auto written = co_await stream.write_all(bytes, broker.timings.response_write_timeout); !written) {
    co_return Error("Cannot write Broker response: " + written.error().message());
  }
  co_return Status{};
}

}  // namespace

bool broker_peer_allowed(std::uint32_t peer_uid, std::uint32_t own_uid) {
  return peer_uid == own_uid || peer_uid == kSystemUserId;
}

// Takes the stream by value so that the coroutine owns it across every suspension, while serve()
// only borrows it. `app` is held by reference and must outlive the connection.
asio::awaitable<Status> handle_broker_connection(shell::App& app, platform::PipeStream stream) {
  Status outcome = co_await serve(app, stream);
  // The client of a connection closed without a response learns nothing of why: the log says it,
  // before the close, so that whoever sees the connection end finds the reason already there.
  if (!outcome) {
    log_warn(kLinkBrokerLogTarget, "cvcli Broker connection closed without a response",
             {text_field("error", outcome.error().message())});
  }
  stream.close();
  co_return outcome;
}

}  // namespace corvane::client
