/*
 * Exchanges requests with the Corvane Zuro broker over a named pipe, using one connection per
 * request and reading the reply until the broker closes it. broker_request sends an operation with
 * the current session and, when that fails in a recoverable way, has reconnect_broker_session
 * trade the launcher descriptor's bootstrap capability for a new session. Callers share
 * LinkBrokerSettings, and the session's generation number shows whether another thread has already
 * renewed it. Token requests add a last check of audience and expiry. Everything blocks the
 * calling thread.
 */
#include "auth_core/broker_client.h"

#include <array>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/utf8.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"
#include "platform/user_accounts.h"

namespace corvane::cvcli::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kConnectPrefix = "无法连接 Corvane Zuro Broker：";
constexpr std::string_view kSuggestionA = "请确认 Corvane Zuro 正在运行、已登录并已连接";
constexpr std::string_view kSuggestionB = "请升级 Corvane Zuro 与 cvcli 到兼容版本";
constexpr std::size_t kMaxShownCodeChars = 64;
constexpr std::string_view kClosedUnanswered = "Corvane Zuro Broker 未作答就关闭了连接";
constexpr std::string_view kClosedUnansweredSuggestion =
    "Corvane Zuro 拒绝或未能处理本次请求，原因记录在其日志 desktop.log 中；请重试本次调用";

CliError unavailable(std::string_view cause) {
  return CliError(ErrorCode::AUTH_BROKER_UNAVAILABLE, std::string(kConnectPrefix) + std::string(cause),
                  std::string(kSuggestionA));
}

CliError protocol_error(std::string message) {
  return CliError(ErrorCode::AUTH_BROKER_PROTOCOL_ERROR, std::move(message), std::string(kSuggestionB));
}

// These are the failures a new session may cure. Both codes can come from a broker answer through
// map_broker_error; AUTH_BROKER_UNAVAILABLE also stands for a failed connection or an unfinished
// descriptor.
bool is_recoverable(const CliError& error) {
  return error.code() == ErrorCode::AUTH_TOKEN_REFRESH_FAILED ||
         error.code() == ErrorCode::AUTH_BROKER_UNAVAILABLE;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Rounds up, so 0.2 ms left gives 1 ms and zero is returned only once the deadline has been
// reached. Callers rely on that and treat zero as expired.
std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  return left <= std::chrono::steady_clock::duration::zero()
             ? std::chrono::milliseconds(0)
             : std::chrono::ceil<std::chrono::milliseconds>(left);
}

// Connecting and transferring have separate deadlines. The strings are taken by value so that the
// coroutine owns them across its suspensions.
asio::awaitable<CliResult<std::string>> exchange(BrokerTimings timings, std::string endpoint,
                                                 std::string request) {
  const auto executor = co_await asio::this_coro::executor;
  const auto connect_deadline = std::chrono::steady_clock::now() + timings.connect_timeout;
  std::optional<platform::PipeStream> pipe;
  for (;;) {
    auto opened = platform::open_pipe(executor, endpoint);
    if (opened) {
      pipe.emplace(std::move(*opened));
      break;
    }
    // Only a busy pipe is worth waiting for; every other open error ends the exchange at once.
    if (!opened.error().is_os(platform::os_error::kPipeBusy)) co_return broker_connect_error(opened.error());
    const auto left = remaining(connect_deadline);
    if (left.count() == 0) co_return unavailable("连接超时");
    co_await pause(std::min(left, timings.busy_wait));
  }
  // This must come before the write, because the request carries a capability that a pipe server
  // of another user must not receive.
  if (Status checked = check_broker_server(*pipe); !checked) co_return broker_connect_error(checked.error());

  // One budget covers the write and all reads together, so a broker that trickles out bytes cannot
  // extend it.
  const auto transfer_deadline = std::chrono::steady_clock::now() + timings.transfer_timeout;
  auto written = co_await pipe->write_all(request, remaining(transfer_deadline));
  if (!written) {
    if (written.error().is_os(platform::os_error::kTimeout)) co_return unavailable("响应超时");
    co_return broker_connect_error(written.error());
  }
  std::string reply;
  std::array<char, 16384> buffer{};
  while (reply.size() <= kMaxBrokerReplyBytes) {
    const auto left = remaining(transfer_deadline);
    if (left.count() == 0) co_return unavailable("响应超时");
    // Asks for at most one byte beyond the limit. With exactly kMaxBrokerReplyBytes received, one
    // more byte is requested: a close then means the reply fits, a byte means it is too large.
    const std::size_t want = std::min(buffer.size(), kMaxBrokerReplyBytes + 1 - reply.size());
    auto n = co_await pipe->read_some(std::span<char>(buffer.data(), want), left);
    if (!n) {
      if (n.error().is_os(platform::os_error::kTimeout)) co_return unavailable("响应超时");
      co_return broker_connect_error(n.error());
    }
    // A read of zero bytes means that the broker closed its end, which is what marks the end of a
    // reply.
    if (*n == 0) break;
    reply.append(buffer.data(), *n);
  }
  pipe->close();
  // The broker closes a connection without a word only when it refused the exchange or it failed
  // on its side: neither program's version is at fault, and the desktop client's log says which.
  if (reply.empty())
    co_return CliError(ErrorCode::AUTH_BROKER_UNAVAILABLE, std::string(kClosedUnanswered),
                       std::string(kClosedUnansweredSuggestion));
  if (reply.size() > kMaxBrokerReplyBytes) co_return protocol_error("Corvane Zuro Broker 响应超过大小限制");
  co_return reply;
}

}  // namespace

CliError broker_connect_error(const Error& cause) {
  return unavailable(cause.message());
}

// The pipe's server must run as the same user as this process; otherwise the result is an
// access-denied error.
Status check_broker_server(const platform::PipeStream& pipe) {
  if (pipe.peer().uid != platform::current_user_id())
    return platform::make_os_error(platform::os_error::kAccessDenied);
  return {};
}

// Runs the exchange on a private io_context in the calling thread, so run() returns when the
// coroutine has finished and the caller needs no event loop.
CliResult<std::string> broker_exchange(const BrokerTimings& timings, std::string_view endpoint,
                                       std::string_view request) {
  asio::io_context io;
  std::optional<CliResult<std::string>> result;
  // The coroutine reaches its captures through this lambda object, so the lambda has to be a named
  // local that outlives io.run(); a temporary would leave them dangling.
  auto run = [&]() -> asio::awaitable<void> {
    result.emplace(co_await exchange(timings, std::string(endpoint), std::string(request)));
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  if (!result) return unavailable("broker exchange failed");
  return std::move(*result);
}

// Keeps ASCII letters, digits, '-' and '_' and stops at 64 kept characters, so a code from the
// broker cannot bring control characters or long text into a message. "A B:1" becomes "AB1".
std::string sanitize_broker_code(std::string_view code) {
  std::string kept;
  for (const char c : code) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) continue;
    kept.push_back(c);
    if (kept.size() == kMaxShownCodeChars) break;
  }
  return kept;
}

// The chosen ErrorCode also steers broker_request: AUTH_BROKER_UNAVAILABLE and
// AUTH_TOKEN_REFRESH_FAILED lead to a reconnect, the others go straight to the user. An absent
// error is handled as the code "BROKER_ERROR".
CliError map_broker_error(const std::optional<BrokerError>& error) {
  const std::string code = error ? error->code : "BROKER_ERROR";
  if (code == broker_code::kLinkNotLoggedIn) {
    return CliError(ErrorCode::AUTH_NOT_LOGGED_IN, "Corvane Zuro 尚未登录", "请在 Corvane Zuro 中完成登录");
  }
  if (code == broker_code::kLinkNotConnected) {
    return CliError(ErrorCode::NET_ZITI_UNREACHABLE, "Corvane Zuro 尚未连接",
                    "请打开 Corvane Zuro 并等待连接状态变为正常");
  }
  if (code == broker_code::kBrokerUnavailable) {
    return CliError(ErrorCode::AUTH_BROKER_UNAVAILABLE, "Corvane Zuro Broker 暂时不可用",
                    "请确认 Corvane Zuro 正在运行");
  }
  if (code == broker_code::kSessionChanged || code == broker_code::kTokenRefreshFailed) {
    return CliError(ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "Corvane Zuro 登录会话已经变化",
                    "Corvane Zuro 会话已变化，请重新发起本次调用");
  }
  if (code == broker_code::kAudienceNotAllowed || code == broker_code::kServiceNotAllowed) {
    return CliError(ErrorCode::AUTH_PERMISSION_DENIED, "Corvane Zuro 未允许请求的服务 audience",
                    "请升级 Corvane Zuro 或联系管理员开通对应服务");
  }
  std::string shown = sanitize_broker_code(code);
  // A code made up only of dropped characters would leave the message without a reason.
  if (shown.empty()) shown = "BROKER_ERROR";
  return CliError(ErrorCode::AUTH_BROKER_PROTOCOL_ERROR, "Corvane Zuro Broker 拒绝请求：" + shown,
                  "请运行 doctor --service core --json，并升级或重启 Corvane Zuro");
}

CliResult<std::string> read_launcher_descriptor_text(const std::filesystem::path& path) {
  auto metadata = platform::link_metadata(path);
  if (!metadata) return unavailable("无法读取 Broker descriptor：" + metadata.error().message());
  if (metadata->type != platform::FileType::regular || metadata->size > kMaxDescriptorBytes) {
    return protocol_error("Corvane Zuro Broker descriptor 不合法");
  }
  // The read is bounded again because the file can grow after its size was checked.
  auto text = platform::read_file_bounded(path, kMaxDescriptorBytes);
  if (!text) return unavailable("无法读取 Broker descriptor：" + text.error().message());
  return std::move(*text);
}

CliResult<LauncherDescriptor> read_launcher_descriptor(const std::filesystem::path& path) {
  CVCLI_TRY(const std::string text, read_launcher_descriptor_text(path));
  auto descriptor = parse_launcher_descriptor(text);
  // Text that does not parse is taken for a descriptor still being written. That is reported as
  // unavailable, which broker_request may retry, while a complete descriptor with unfit values is
  // a protocol error and ends the call.
  if (!descriptor) return unavailable("Corvane Zuro Broker descriptor 尚未写入完整");
  if (descriptor->protocol_version != kBrokerProtocolVersion || is_blank(descriptor->endpoint) ||
      descriptor->bootstrap_capability.size() < kMinCapabilityBytes) {
    return protocol_error("Corvane Zuro Broker descriptor 不兼容");
  }
  return std::move(*descriptor);
}

// The sign-in and connection states are checked first, so a signed-out user is told to sign in and
// not that a token is missing.
CliResult<AccessToken> validate_token_reply(const BrokerResponse& reply, std::string_view expected_audience,
                                            UtcInstant now) {
  if (!reply.authenticated)
    return map_broker_error(BrokerError{std::string(broker_code::kLinkNotLoggedIn), {}});
  if (!reply.connected) return map_broker_error(BrokerError{std::string(broker_code::kLinkNotConnected), {}});
  if (!reply.audience) return protocol_error("Corvane Zuro Broker 响应缺少 audience");
  if (*reply.audience != expected_audience)
    return protocol_error("Corvane Zuro Broker 返回了错误的 audience");
  if (!reply.access_token || is_blank(*reply.access_token)) {
    return protocol_error("Corvane Zuro Broker 响应缺少 access_token");
  }
  if (!reply.expires_at) return protocol_error("Corvane Zuro Broker 响应缺少 expires_at");
  UtcInstant limit = now;
  limit.unix_seconds += kTokenExpiryMargin.count();
  // The comparison is strict: a token that expires exactly kTokenExpiryMargin after now is already
  // refused.
  if (!(*reply.expires_at > limit)) return protocol_error("Corvane Zuro Broker 返回的 Token 已过期");
  return AccessToken{*reply.access_token, reply.expires_at};
}

// Replaces the session that the caller saw fail, at most once per generation. If two threads both
// fail on generation 4, the first makes generation 5 and the second, after waiting for the lock,
// returns success without contacting the broker. The caller must then take a new snapshot.
CliStatus reconnect_broker_session(LinkBrokerSettings& settings, std::uint64_t observed_generation) {
  // Held through the whole exchange, so that waiting threads find the renewed session and do not
  // each launch their own. It is separate from session_lock, which leaves snapshot() usable
  // meanwhile.
  std::lock_guard reconnect(settings.reconnect_lock);
  if (settings.snapshot().generation != observed_generation) return {};
  if (!settings.descriptor_path) return unavailable("缺少 Broker descriptor");
  // Read afresh on each reconnect, so a rewritten descriptor with a new endpoint or capability is
  // picked up.
  CVCLI_TRY(const LauncherDescriptor descriptor, read_launcher_descriptor(*settings.descriptor_path));
  const std::string request_id = new_broker_request_id(kLauncherRequestIdPrefix);
  std::string request;
  request.reserve(128);
  request = encode_broker_launch_request({descriptor.bootstrap_capability, request_id});
  request.push_back('\n');
  CVCLI_TRY(const std::string reply_text, broker_exchange(settings.timings, descriptor.endpoint, request));

  auto reply = parse_json_strict(reply_text);
  if (!reply || !reply->is_object()) return protocol_error("无法解析 Corvane Zuro Broker 重连响应");
  const OrderedJson& value = *reply;
  // The pointers returned here point into the parsed reply and are valid only as long as it lives.
  const auto member = [&value](std::string_view key) -> const OrderedJson* {
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
  };
  const OrderedJson* version = member("protocol_version");
  const OrderedJson* id = member("request_id");
  const OrderedJson* success = member("success");
  // A missing member or one of the wrong kind counts as a refusal. The echoed request_id ties the
  // answer to this request.
  const bool accepted = version != nullptr && version->is_number_integer() && *version == 1 &&
                        id != nullptr && id->is_string() && id->get_ref<const std::string&>() == request_id &&
                        success != nullptr && success->is_boolean() && success->get<bool>();
  if (!accepted) {
    // Left empty when the refusal has no readable error; map_broker_error then reports the general
    // broker error.
    std::optional<BrokerError> error;
    if (const OrderedJson* error_value = member("error")) {
      if (auto read = broker_error_from_json(*error_value)) error = std::move(*read);
    }
    return map_broker_error(error);
  }
  const OrderedJson* endpoint = member("endpoint");
  // The endpoint must equal the one just contacted, so a reply cannot redirect later requests to
  // another pipe.
  if (endpoint == nullptr || !endpoint->is_string() ||
      endpoint->get_ref<const std::string&>() != descriptor.endpoint) {
    return protocol_error("Corvane Zuro 返回了错误的 Broker endpoint");
  }
  const OrderedJson* capability = member("capability");
  if (capability == nullptr || !capability->is_string() ||
      capability->get_ref<const std::string&>().size() < kMinCapabilityBytes) {
    return protocol_error("Corvane Zuro 返回了无效的 session capability");
  }
  // Taken only after the exchange and all checks, so snapshot readers are held up just for the
  // assignment. Endpoint, capability and generation have to change under the same lock, or a
  // request could pair values of two sessions.
  std::unique_lock write(settings.session_lock);
  if (settings.session.generation == observed_generation) {
    settings.session.endpoint = endpoint->get<std::string>();
    settings.session.capability = capability->get<std::string>();
    ++settings.session.generation;
  }
  return {};
}

namespace {

// Transport means that broker_exchange returned an error. Answer means that reply text arrived,
// even if it could not be parsed or did not match the request.
enum class FailureKind { answer, transport };

// Exactly one of reply and error is set; kind has a meaning only beside an error.
struct Attempt {
  std::optional<BrokerResponse> reply;
  std::optional<CliError> error;
  FailureKind kind = FailureKind::answer;
};

// Makes one try with the caller's snapshot and not the live session, so the caller knows which
// generation failed. Each try gets its own request_id.
Attempt attempt_request(const LinkBrokerSettings& settings, const LinkSession& snapshot,
                        std::string_view operation, const std::optional<std::string>& service,
                        const std::optional<std::string>& audience) {
  BrokerRequest request;
  request.request_id = new_broker_request_id(kBrokerRequestIdPrefix);
  request.operation = std::string(operation);
  request.capability = snapshot.capability;
  request.client = {std::string(kClientName), std::string(kClientVersion)};
  request.service = service;
  request.audience = audience;
  std::string bytes;
  bytes.reserve(128);
  bytes = encode_broker_request(request);
  bytes.push_back('\n');

  auto reply_text = broker_exchange(settings.timings, snapshot.endpoint, bytes);
  if (!reply_text) return {std::nullopt, std::move(reply_text).error(), FailureKind::transport};
  auto reply = parse_broker_response(*reply_text);
  if (!reply)
    return {std::nullopt, protocol_error("无法解析 Corvane Zuro Broker 响应：" + reply.error().message())};
  // Version and request_id are checked before success, so the error of a reply that belongs to
  // another request or protocol is never acted on.
  if (reply->protocol_version != kBrokerProtocolVersion) {
    return {std::nullopt, protocol_error("Corvane Zuro Broker 协议版本不兼容")};
  }
  if (reply->request_id != request.request_id) {
    return {std::nullopt, protocol_error("Corvane Zuro Broker request_id 不匹配")};
  }
  if (!reply->success) return {std::nullopt, map_broker_error(reply->error)};
  return {std::move(*reply), std::nullopt};
}

}  // namespace

// Repeats the request until it succeeds, fails for good or uses up retry_budget. A recoverable
// answer earns one reconnect and an immediate retry; a transport failure leads to a reconnect, a
// pause and another try. The budget is checked between tries, so an exchange already running may
// end after it.
CliResult<BrokerResponse> broker_request(LinkBrokerSettings& settings, std::string_view operation,
                                         const std::optional<std::string>& service,
                                         const std::optional<std::string>& audience) {
  const auto deadline = std::chrono::steady_clock::now() + settings.timings.retry_budget;
  auto pause_for = settings.timings.first_pause;
  bool answer_reconnected = false;
  LinkSession snapshot = settings.snapshot();
  for (;;) {
    Attempt attempt = attempt_request(settings, snapshot, operation, service, audience);
    if (attempt.reply) return std::move(*attempt.reply);
    CliError failure = std::move(*attempt.error);
    // Without a descriptor there is no way to obtain a new session, so the first failure is final.
    if (!settings.descriptor_path) return failure;

    if (attempt.kind == FailureKind::answer) {
      // One reconnect per call is allowed after an answer. A second recoverable answer, now given
      // to a renewed session, is returned, which keeps this path from looping without a pause.
      if (!is_recoverable(failure) || answer_reconnected) return failure;
      answer_reconnected = true;
      CVCLI_TRY_STATUS(reconnect_broker_session(settings, snapshot.generation));
      snapshot = settings.snapshot();
      continue;
    }

    std::optional<CliError> reconnect_failure;
    if (auto reconnected = reconnect_broker_session(settings, snapshot.generation); !reconnected) {
      // A recoverable reconnect failure is only remembered, since the broker may still be
      // starting; any other ends the call at once.
      if (!is_recoverable(reconnected.error())) return std::move(reconnected).error();
      reconnect_failure = std::move(reconnected).error();
    }
    const std::uint64_t remembered = snapshot.generation;
    snapshot = settings.snapshot();
    const auto left = remaining(deadline);
    // The reconnect failure is the later of the two and takes precedence over the request's own.
    if (left.count() == 0) return reconnect_failure ? std::move(*reconnect_failure) : std::move(failure);
    std::this_thread::sleep_for(std::min(left, pause_for));
    // The pause doubles up to max_pause: starting at 100 ms with a cap of 500 ms it runs 100, 200,
    // 400, 500. A changed generation, whether renewed here or by another thread, starts it again
    // at first_pause.
    pause_for = snapshot.generation != remembered ? settings.timings.first_pause
                                                  : std::min(pause_for * 2, settings.timings.max_pause);
  }
}

// The audience sent is also the one the reply must name, so a token issued for another service is
// refused.
CliResult<AccessToken> broker_access_token(LinkBrokerSettings& settings, std::string_view service,
                                           std::string_view audience) {
  CVCLI_TRY(const BrokerResponse reply,
            broker_request(settings, kOperationGetAccessToken, std::string(service), std::string(audience)));
  return validate_token_reply(reply, audience);
}

}  // namespace corvane::cvcli::auth
