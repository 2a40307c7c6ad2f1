/*
 * Decides whether a tool's request may pass, then forwards it to the gateway with a model token
 * and a device assertion in place of local credentials. The router refuses bad heads before the
 * body is read, answers health from the status, and hands the rest to a handler that makes one
 * pass, or two when a 401 leads to a token recovery. The handler notes the auth generation at its
 * start and compares it before each pass, before sending and before relaying, so a session change
 * seen at those points ends the request. Failures travel as LlmProxyError values until
 * openai_error_body renders them.
 */
#include <algorithm>
#include <array>
#include <span>

#include "base/json.h"
#include "base/random.h"
#include "files/logging.h"
#include "llm_proxy/llm_proxy_service.h"
#include "net/net_error.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kMaxRequestIdBytes = 128;

// CR, LF and other control bytes fail, as does a byte above 0x7E, so accepted text cannot break a
// header or a log line. Empty text passes, since all_of is true for an empty range.
bool is_visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return c == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

// The match is exact and case-sensitive: "/v1/models/" and a GET of "/v1/responses" are both
// refused. An empty path counts as "/", which is no proxy route either.
bool is_proxy_route(std::string_view method, std::string_view path) {
  if (path.empty()) path = "/";
  return (method == "GET" && path == "/v1/models") || (method == "POST" && path == "/v1/responses") ||
         (method == "POST" && path == "/v1/chat/completions");
}

// A fresh request id. The random bytes are taken from the secure source a block at a time, for
// kRequestIdsPerBlock requests: one call of the source per request costs more than the rest of
// making the id. Each id's bytes are cleared from the block as they are taken.
constexpr std::size_t kRequestIdsPerBlock = 32;

std::string new_request_id() {
  // One block for each thread, so no lock is needed. It holds 16 * 32 = 512 bytes, and taken
  // starts at 512 so that the first call fills it. Call 32 uses bytes 496 to 511, which brings
  // taken back to 512, and call 33 fills the block again.
  thread_local std::array<std::uint8_t, 16 * kRequestIdsPerBlock> block{};
  thread_local std::size_t taken = block.size();
  if (taken == block.size()) {
    fill_random(block);
    // Reset after the fill, so that if the fill throws the block still counts as used up and its
    // cleared bytes are not made into ids.
    taken = 0;
  }
  const std::span<std::uint8_t, 16> bytes(block.data() + taken, 16);
  taken += bytes.size();
  std::string id = uuid_v4_text(bytes);
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  return id;
}

// The tool's own id is kept when it fits, so its logs and the proxy's can be matched. One of 129
// bytes or more is replaced by a fresh id, not cut short.
std::string request_id_of(const net::ServerRequest& request) {
  auto given = request.header("x-request-id");
  if (given && given->size() <= kMaxRequestIdBytes && is_visible_ascii_or_tab(*given))
    return std::string(*given);
  return new_request_id();
}

// The differences of all byte pairs are gathered with OR and judged at the end, so for texts of
// equal length the time does not tell where they first differ. For "ab" and "ac" the last pair
// gives 0x62 ^ 0x63 = 1, hence false.
bool same_bytes_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

LlmProxyError session_changed() {
  return LlmProxyError::make(llm_codes::kSessionChanged, llm_messages::kSessionChanged, 401);
}

LlmProxyError route_not_found() {
  return LlmProxyError::make(llm_codes::kRouteNotFound, llm_messages::kRouteNotFound, 404);
}

LlmProxyError body_too_large() {
  return LlmProxyError::make(llm_codes::kRequestBodyTooLarge, llm_messages::kBodyTooLarge, 413);
}

// The model token and the device assertion of one pass, or the pass's failure with the model
// token it read (none when that read failed).
struct PassResult {
  std::optional<std::string> model_token;
  std::string assertion;
  std::optional<LlmProxyError> error;
};

// Reads the token before it asks for the assertion, so without a token no assertion is acquired.
asio::awaitable<PassResult> authorise(std::shared_ptr<LlmProxyState> state) {
  PassResult pass;
  auto model =
      read_token_slot(state->model_token, llm_codes::kAuthRequired, llm_messages::kModelTokenNotReady);
  if (auto* error = std::get_if<LlmProxyError>(&model)) {
    pass.error = *error;
    co_return pass;
  }
  // Set before the assertion is awaited: when that step fails, the caller still learns which token
  // this pass used and can hand it to recover_model_token.
  pass.model_token = std::get<std::string>(model);
  auto assertion = co_await acquire_device_assertion(state);
  if (auto* error = std::get_if<LlmProxyError>(&assertion)) {
    pass.error = *error;
    co_return pass;
  }
  pass.assertion = std::get<std::string>(std::move(assertion));
  co_return pass;
}

// The result of the send is dropped. The handler returns right after each call, so it has nothing
// left to do for a tool that has gone away.
asio::awaitable<void> answer_error(net::ResponseWriter& writer, const LlmProxyError& error) {
  (void)co_await writer.send(openai_error_body(error));
}

}  // namespace

// Returns nothing when the request may pass. A missing or malformed header and a wrong capability
// both give 401 with different messages; 503 means that the proxy could not read its own copy,
// whatever the tool sent.
std::optional<LlmProxyError> check_local_capability(LlmProxyState& state, const net::Headers& headers) {
  constexpr std::string_view kScheme = "Bearer ";
  auto missing = [] {
    return LlmProxyError::make(llm_codes::kLocalCapabilityRequired, llm_messages::kCapabilityMissing, 401);
  };
  auto authorization = headers.get("authorization");
  if (!authorization || !is_visible_ascii_or_tab(*authorization) || authorization->size() < kScheme.size() ||
      authorization->substr(0, kScheme.size()) != kScheme) {
    return missing();
  }
  const std::string_view presented = authorization->substr(kScheme.size());
  auto guard = state.local_capability.lock();
  if (!guard) {
    return LlmProxyError::make(llm_codes::kLocalCapabilityUnavailable, llm_messages::kCapabilityUnavailable,
                               503);
  }
  const std::string& stored = **guard;
  // The test for an empty stored value must stay: before ensure_capability has stored one, a
  // header of just "Bearer " would present an empty text, and two empty texts compare as equal.
  if (stored.empty() || !same_bytes_in_constant_time(stored, presented)) {
    return LlmProxyError::make(llm_codes::kLocalCapabilityRequired, llm_messages::kCapabilityInvalid, 401);
  }
  return std::nullopt;
}

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!port.empty()) {
    // At most five digits reach std::stoul, so it can neither throw nor overflow. The range test
    // is still needed: "99999" has five digits but is above 65535.
    if (port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoul(std::string(port)) > 65535) return false;
  }
  return name == "127.0.0.1" || name == "[::1]" || net::equals_ignore_case(name, "localhost");
}

std::optional<LlmProxyError> check_request_head(LlmProxyState& state, const net::ServerRequest& head) {
  // Exactly one Host header is required; none, or two, is refused. A foreign name that merely
  // resolves to the loopback address is refused too, because the text of the name is what counts.
  const auto hosts = head.headers.get_all("host");
  if (hosts.size() != 1 || !is_loopback_host(hosts.front())) {
    return LlmProxyError::make(llm_codes::kHostNotAllowed, llm_messages::kHostNotAllowed, 403);
  }
  // Health is answered without the capability, so this branch must stay above the capability
  // check.
  if (head.path == "/health") {
    // The health answer reads nothing of the request: a body is refused before it is read.
    if (head.body_follows) {
      return LlmProxyError::make(llm_codes::kRequestBodyNotAllowed, llm_messages::kHealthTakesNoBody, 400);
    }
    return std::nullopt;
  }
  // Checked before the route, so a caller without the capability gets the same 401 for a known and
  // an unknown path.
  if (auto refused = check_local_capability(state, head.headers)) return refused;
  if (!is_proxy_route(head.method, head.path)) return route_not_found();
  return std::nullopt;
}

// The coroutine keeps references to request and writer, so both must outlive the awaitable it
// returns. Each path through the loop ends with one answer to the tool or goes round again after a
// recovery.
asio::awaitable<void> handle_llm_proxy_request(std::shared_ptr<LlmProxyState> state,
                                               const net::ServerRequest& request,
                                               net::ResponseWriter& writer) {
  // Repeats the checks made on the head, so the handler does not depend on the router having made
  // them, and a capability that changed while the body was read is noticed.
  if (auto refused = check_local_capability(*state, request.headers)) {
    co_await answer_error(writer, *refused);
    co_return;
  }
  if (!is_proxy_route(request.method, request.path)) {
    co_await answer_error(writer, route_not_found());
    co_return;
  }
  // Read before the first await that uses credentials, so the later comparisons cover the whole
  // exchange.
  const std::uint64_t generation = llm_proxy_auth_generation(*state);
  const std::string request_id = request_id_of(request);
  // Taken from the target because an empty query looks the same as none: "/v1/models?" keeps its
  // bare "?" on the way to the gateway.
  const bool has_query = request.target.find('?') != std::string::npos;
  const std::string upstream_url = state->gateway_base_url + (request.path.empty() ? "/" : request.path) +
                                   (has_query ? "?" + request.query : std::string());
  // The server has read the whole body already, bounded by the proxy's body limit.
  auto body = std::make_shared<const std::string>(request.body);
  // gateway_client holds either the client or the text that says why there is none.
  const auto* client = std::get_if<net::HttpClient>(&state->gateway_client);
  if (client == nullptr) {
    log_error(kLlmProxyLogTarget, "LLM gateway client unavailable",
              {text_field("error", std::get<std::string>(state->gateway_client))});
    co_await answer_error(
        writer, LlmProxyError::make(llm_codes::kClientUnavailable, llm_messages::kClientUnavailable, 503));
    co_return;
  }

  // Shared by the two places that recover, after a 401 from authorise and after one from the
  // gateway. It limits the loop to two passes; without it a token that is refused every time would
  // keep the request going round.
  bool recovery_made = false;
  for (;;) {
    // On the second pass the recovery has just been awaited, and the session may have changed
    // meanwhile.
    if (llm_proxy_auth_generation(*state) != generation) {
      co_await answer_error(writer, session_changed());
      co_return;
    }
    PassResult pass = co_await authorise(state);
    if (pass.error) {
      // A 401 here comes from the proxy's own credentials, before anything was sent. Other
      // failures, and a 401 after the recovery, go to the tool as they are.
      if (pass.error->status == 401 && !recovery_made) {
        auto failed = co_await recover_model_token(state, generation, pass.model_token);
        if (failed) {
          co_await answer_error(writer, *failed);
          co_return;
        }
        recovery_made = true;
        continue;
      }
      co_await answer_error(writer, *pass.error);
      co_return;
    }
    // authorise may suspend while it acquires the assertion, so the generation is compared once
    // more before the credentials leave the client.
    if (llm_proxy_auth_generation(*state) != generation) {
      co_await answer_error(writer, session_changed());
      co_return;
    }

    // The assertion is moved, as each pass acquires its own, but the model token must stay in pass
    // for a recovery after a gateway 401. The body is shared, so a second pass sends the same
    // bytes.
    GatewayForward forward{*client, upstream_url,   *pass.model_token, std::move(pass.assertion),
                           body,    request.method, request_id,        &request.headers};
    GatewayOutcome outcome = co_await send_gateway_request(forward, *state);
    if (auto* fresh = std::get_if<FreshClientUnavailable>(&outcome)) {
      log_error(kLlmProxyLogTarget, "LLM gateway fresh retry client unavailable",
                {text_field("request_id", request_id), text_field("error", fresh->error)});
      co_await answer_error(
          writer, LlmProxyError::make(llm_codes::kClientUnavailable, llm_messages::kClientUnavailable, 503));
      co_return;
    }
    if (std::holds_alternative<GatewayTimeout>(outcome)) {
      log_warn(kLlmProxyLogTarget, "LLM gateway response headers timed out",
               {text_field("request_id", request_id),
                display_field(
                    "timeout_seconds",
                    std::chrono::duration_cast<std::chrono::seconds>(state->config.header_timeout).count())});
      co_await answer_error(
          writer, LlmProxyError::make(llm_codes::kGatewayTimeout, llm_messages::kGatewayTimeout, 503));
      co_return;
    }
    if (auto* error = std::get_if<Error>(&outcome)) {
      // The gateway was reached, but what it answered is no reply the proxy can read (a head
      // that breaks the rules, a field or a framing beyond the reader's bounds): there is no
      // answer to build for the tool.
      if (net::net_error_kind(*error) == net::NetErrorKind::protocol) {
        log_warn(kLlmProxyLogTarget, "LLM gateway answered with an invalid reply before response headers",
                 {text_field("request_id", request_id), display_field("body_bytes", body->size()),
                  text_field("error_chain", format_error_chain(*error))});
        co_await answer_error(
            writer, LlmProxyError::make(llm_codes::kModelUnavailable, llm_messages::kModelUnavailable, 503));
        co_return;
      }
      log_warn(kLlmProxyLogTarget, "LLM local proxy could not reach gateway before response headers",
               {text_field("request_id", request_id), display_field("body_bytes", body->size()),
                text_field("error_chain", format_error_chain(*error))});
      co_await answer_error(writer, LlmProxyError::make(llm_codes::kGatewayConnectFailed,
                                                        llm_messages::kGatewayConnectFailed, 503));
      co_return;
    }
    // The other outcomes have all returned above. A new alternative in GatewayOutcome needs its
    // own branch before this line, or std::get throws.
    GatewayReply reply = std::get<GatewayReply>(std::move(outcome));
    // The reply's head arrived after a wait, so a reply fetched for an earlier session is dropped
    // here, before any of it reaches the tool.
    if (llm_proxy_auth_generation(*state) != generation) {
      reply.exchange->abandon();
      co_await answer_error(writer, session_changed());
      co_return;
    }
    // A retry is still possible because nothing has been written to the tool yet. A 401 on the
    // second pass skips this branch and is relayed like any other status.
    if (reply.head.status == 401 && !recovery_made) {
      // Gives up the refused transfer before the recovery is awaited, instead of leaving it until
      // reply goes out of scope.
      reply.exchange->abandon();
      auto failed = co_await recover_model_token(state, generation, pass.model_token);
      if (failed) {
        co_await answer_error(writer, *failed);
        co_return;
      }
      recovery_made = true;
      continue;
    }
    co_await relay_gateway_body(std::move(reply), state->config.stream_idle_timeout, request_id, writer);
    co_return;
  }
}

// Each callback holds the state by shared pointer, so the state lives at least as long as the
// router.
net::Router make_llm_proxy_router(std::shared_ptr<LlmProxyState> state) {
  net::Router router;
  router.add("*", "/health", [state](const net::ServerRequest&) {
    const LlmProxyStatus status = llm_proxy_status(*state);
    Json body;
    body["running"] = status.running;
    body["service"] = kLlmProxyServiceName;
    return net::ServerResponse::json(200, to_compact_json(body));
  });
  router.set_fallback([state](const net::ServerRequest& request, net::ResponseWriter& writer) {
    return handle_llm_proxy_request(state, request, writer);
  });
  // Refusals go out before a byte of the body is read: a request without the capability must not
  // make the proxy hold up to the body limit in memory first.
  router.set_head_check([state](const net::ServerRequest& head) -> std::optional<net::ServerResponse> {
    if (auto refused = check_request_head(*state, head)) return openai_error_body(*refused);
    return std::nullopt;
  });
  // A body over the limit (announced or as it arrives) or one that stops short: the server reads
  // no more of it and the connection closes after this answer.
  router.set_body_refusal([state](const net::ServerRequest& head, net::BodyFault,
                                  const std::string& detail) -> std::optional<net::ServerResponse> {
    // This runs in place of the handler, so the request id is worked out here for the log line.
    log_warn(kLlmProxyLogTarget, "LLM local proxy request body could not be buffered for replay",
             {text_field("request_id", request_id_of(head)),
              display_field("limit_bytes", state->config.max_request_body), text_field("error", detail)});
    return openai_error_body(body_too_large());
  });
  return router;
}

}  // namespace corvane::client
