// The device assertion's request to the provisioning API: one fetch, at most two attempts.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/random.h"
#include "files/logging.h"
#include "llm_proxy/llm_proxy_service.h"
#include "llm_proxy/llm_proxy_state.h"
#include "provisioning/session_metadata.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;
using FetchResult = std::variant<DeviceAssertionAnswer, LlmProxyError>;

constexpr std::string_view kAssertionPath = "/api/v1/llm/device-assertion";
constexpr std::string_view kLabel = "device assertion response";

// Shared by a 401 from the service and by a session that changed before the retry, so the caller
// sees the same 401 for both.
LlmProxyError sign_in_expired() {
  return LlmProxyError::make(llm_codes::kAuthRequired, llm_messages::kSignInExpired, 401);
}

std::int64_t elapsed_ms(steady_clock::time_point since) {
  return duration_cast<milliseconds>(steady_clock::now() - since).count();
}

}  // namespace

// Each check returns an error before the value is read, so the two reads in the last line find
// members of the right type. An empty assertion or an expiry in the past still decodes; judging
// validity is left to the caller.
Result<DeviceAssertionAnswer> decode_device_assertion_answer(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return Error("decode " + std::string(kLabel) + ": " + parsed.error().message());
  const OrderedJson& json = *parsed;
  if (!json.is_object()) return Error("decode " + std::string(kLabel) + ": expected a JSON object");
  auto assertion = json.find("assertion");
  if (assertion == json.end() || !assertion->is_string())
    return Error("decode " + std::string(kLabel) + ": assertion must be a string");
  auto expires = json.find("expires_at");
  // The parser keeps non-negative integers as unsigned, so the upper bound is tested there before
  // the value is read as signed. 9223372036854775807 passes, 9223372036854775808 is refused, and
  // so is a fraction such as 1.5; a negative integer needs no bound.
  const bool fits =
      expires != json.end() && (expires->is_number_integer() &&
                                (!expires->is_number_unsigned() ||
                                 expires->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)));
  if (!fits) return Error("decode " + std::string(kLabel) + ": expires_at must be a 64-bit integer");
  return DeviceAssertionAnswer{assertion->get<std::string>(), expires->get<std::int64_t>()};
}

// Prepares once what both attempts share, then loops. A failed send or a transient status on the
// first attempt leads to the second; every other path returns from within the loop. Failures reach
// the caller only as fixed codes and messages, with request details going to the log under one
// request id.
asio::awaitable<FetchResult> fetch_device_assertion_from_api(std::shared_ptr<LlmProxyState> state,
                                                             std::string primary_token, std::uint64_t epoch) {
  if (!state)
    co_return LlmProxyError::make(llm_codes::kClientUnavailable, llm_messages::kClientUnavailable, 503);

  auto machine_id = co_await read_machine_id_timed();
  if (!machine_id) {
    co_return LlmProxyError::make(llm_codes::kDeviceRequired, llm_messages::kDeviceIdentityUnreadable, 503);
  }
  // The URL is copied out inside its own block so that the settings lock is released before the
  // next wait.
  std::string base_url;
  {
    auto guard = state->settings->lock();
    if (!guard) {
      co_return LlmProxyError::make(llm_codes::kClientStateInvalid, llm_messages::kClientSettingsInvalid,
                                    503);
    }
    base_url = (*guard)->provision_api_url;
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  // The variant holds text instead of a client when the build failed at set-up. That text is only
  // logged.
  const auto* shared_client = std::get_if<net::HttpClient>(&state->gateway_client);
  if (shared_client == nullptr) {
    log_error(kLlmProxyLogTarget, "LLM device assertion client unavailable",
              {text_field("error", std::get<std::string>(state->gateway_client))});
    co_return LlmProxyError::make(llm_codes::kClientUnavailable, llm_messages::kClientUnavailable, 503);
  }
  // Works on a copy of the options: the shared client has no overall time-out because model
  // replies may stream for long, while this short exchange needs one. Each attempt builds its own
  // client from the copy.
  net::ClientOptions options = shared_client->options();
  options.timeout = state->config.assertion_attempt_timeout;

  const std::string url = base_url + std::string(kAssertionPath);
  // Both attempts carry the same id, so their log lines can be matched to one fetch.
  const std::string request_id = new_uuid_v4();
  const std::string body = OrderedJson{{"machine_id", *machine_id}}.dump();
  const auto fetch_start = steady_clock::now();
  auto executor = co_await asio::this_coro::executor;

  // With the default settings the waits for a reply head and the pause between them come to at
  // most 31 s + 0.25 s + 31 s = 62.25 s. The request is rebuilt in each round because starting the
  // exchange moves it away.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const auto attempt_start = steady_clock::now();
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers.add("authorization", "Bearer " + primary_token);
    request.headers.add("x-request-id", request_id);
    request.headers.add("content-type", "application/json");
    request.body = body;
    auto exchange = net::AsyncExchange::start(executor, net::HttpClient(options), std::move(request));
    // The transfer is bounded by the attempt's time-out; this wait only guards against a transfer
    // that never reports back.
    auto first = co_await exchange->next(state->config.assertion_attempt_timeout + seconds(1));
    // Either the error is set or the status comes from a reply head. With an error the status
    // stays 0 and is not looked at, since the error branch is tested first and ends in a return or
    // a retry.
    std::optional<Error> send_error;
    int status = 0;
    if (!first) {
      exchange->abandon();
      send_error = Error("request timed out");
    } else if (auto* error = std::get_if<Error>(&*first)) {
      send_error = *error;
    } else if (auto* head = std::get_if<net::ExchangeHead>(&*first)) {
      status = head->status;
    } else {
      // A body piece or an end without a head before it counts as a failed send, and so may be
      // retried.
      send_error = Error("no reply head");
    }

    bool retry = false;
    if (send_error) {
      if (attempt == 2) {
        log_warn(kLlmProxyLogTarget, "LLM device assertion request failed",
                 {text_field("request_id", request_id), display_field("attempt", attempt),
                  display_field("elapsed_ms", elapsed_ms(attempt_start)),
                  display_field("total_elapsed_ms", elapsed_ms(fetch_start)),
                  text_field("error_chain", format_error_chain(*send_error))});
        co_return LlmProxyError::make(llm_codes::kControlPlaneUnavailable,
                                      llm_messages::kControlPlaneUnreachable, 503);
      }
      log_warn(kLlmProxyLogTarget, "LLM device assertion request failed; retrying",
               {text_field("request_id", request_id), display_field("attempt", attempt),
                display_field("elapsed_ms", elapsed_ms(attempt_start)),
                text_field("error_chain", format_error_chain(*send_error))});
      retry = true;
    } else if (attempt == 1 && (status == 408 || (status >= 500 && status <= 599))) {
      // Only the first attempt treats these statuses as transient. A 503 answered by another 503
      // retries once and then falls through to the general 4xx/5xx branch below; a 429 goes to
      // that branch at once.
      exchange->abandon();
      log_warn(kLlmProxyLogTarget, "LLM device assertion service returned a transient status; retrying",
               {text_field("request_id", request_id), display_field("attempt", attempt),
                display_field("status", status), display_field("elapsed_ms", elapsed_ms(attempt_start))});
      retry = true;
    }

    if (retry) {
      // The retry would send the same bearer token again, so it goes ahead only if the session is
      // still the one the caller noted. A raised epoch, a replaced token, or a token that has
      // since expired or become unreadable ends the fetch with the sign-in error instead.
      auto current =
          read_token_slot(state->primary_token, llm_codes::kAuthRequired, llm_messages::kSignInExpired);
      const auto* token = std::get_if<std::string>(&current);
      if (state->assertion_epoch.load(std::memory_order_acquire) != epoch || token == nullptr ||
          *token != primary_token) {
        co_return sign_in_expired();
      }
      asio::steady_timer pause(executor, state->config.assertion_retry_delay);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }

    // 401 and 403 must be tested before the 4xx/5xx range, which would otherwise turn them into a
    // plain 503 and hide whether the user has to sign in or enrol the device. The unread body is
    // given up in each of these branches.
    if (status == 401) {
      exchange->abandon();
      co_return sign_in_expired();
    }
    if (status == 403) {
      exchange->abandon();
      co_return LlmProxyError::make(llm_codes::kDeviceRequired, llm_messages::kDeviceNotEnrolled, 403);
    }
    if (status >= 400 && status <= 599) {
      exchange->abandon();
      log_warn(kLlmProxyLogTarget, "LLM device assertion service rejected the request",
               {text_field("request_id", request_id), display_field("status", status),
                display_field("total_elapsed_ms", elapsed_ms(fetch_start))});
      co_return LlmProxyError::make(llm_codes::kControlPlaneUnavailable, llm_messages::kControlPlaneFailed,
                                    503);
    }

    // Statuses below 400 arrive here, so the body decides whether the answer is usable. The idle
    // limit applies to each piece and the size limit to the whole body, 65536 bytes by default.
    auto read = co_await net::read_bounded_body(*exchange, kLabel, state->config.assertion_idle_timeout,
                                                state->config.assertion_body_limit);
    // A body that stalls, grows too large or fails to decode ends in the same error for the tool;
    // the log text tells the cases apart. None of them is retried.
    Result<DeviceAssertionAnswer> answer =
        read ? decode_device_assertion_answer(*read) : Result<DeviceAssertionAnswer>(read.error());
    if (!answer) {
      log_warn(kLlmProxyLogTarget, "LLM device assertion response was invalid",
               {text_field("request_id", request_id), text_field("error", answer.error().message())});
      co_return LlmProxyError::make(llm_codes::kControlPlaneInvalidResponse,
                                    llm_messages::kControlPlaneInvalid, 503);
    }
    co_return std::move(*answer);
  }
  // Not reached: attempt 2 always ends the loop.
  co_return LlmProxyError::make(llm_codes::kControlPlaneUnavailable, llm_messages::kControlPlaneUnreachable,
                                503);
}

}  // namespace corvane::client
