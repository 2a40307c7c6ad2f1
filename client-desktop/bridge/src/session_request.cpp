#include "bridge/session_request.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth_core/broker_client.h"
#include "auth_core/broker_protocol.h"
#include "base/json.h"
#include "base/random.h"
#include "platform/named_pipe.h"

namespace corvane::bridge {
namespace {

namespace asio = boost::asio;
namespace auth = cvcli::auth;

constexpr std::size_t kReadChunk = 8192;
// One byte more than an answer may hold, so an over-long answer is seen as such.
constexpr std::size_t kAnswerReadLimit = auth::kMaxBrokerReplyBytes + 1;

constexpr std::string_view kNotRunning = "Corvane Zuro is not running";
constexpr std::string_view kDescriptorInvalid = "Corvane Zuro Broker descriptor is invalid";
constexpr std::string_view kNotAuthorized = "Corvane Zuro did not authorize the MCP session";

Error failure(std::string_view text) {
  return Error(std::string(text));
}

const OrderedJson* member(const OrderedJson& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// The descriptor as the bridge reads it: the three members once each (others ignored), or the
// same three values as an array in that order. The version must be an unsigned 32-bit integer;
// its value is not examined, since the launch request always speaks version 1.
std::optional<auth::LauncherDescriptor> decode_launcher_descriptor(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const OrderedJson* version = nullptr;
  const OrderedJson* endpoint = nullptr;
  const OrderedJson* capability = nullptr;
  if (parsed->is_object()) {
    version = member(*parsed, "protocol_version");
    endpoint = member(*parsed, "endpoint");
    capability = member(*parsed, "bootstrap_capability");
  } else if (parsed->is_array() && parsed->size() == 3) {
    version = &(*parsed)[0];
    endpoint = &(*parsed)[1];
    capability = &(*parsed)[2];
  }
  if (version == nullptr || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  if (endpoint == nullptr || !endpoint->is_string() || capability == nullptr || !capability->is_string()) {
    return std::nullopt;
  }
  auth::LauncherDescriptor descriptor;
  descriptor.endpoint = endpoint->get<std::string>();
  descriptor.bootstrap_capability = capability->get<std::string>();
  return descriptor;
}

// The file with cvcli's checks (a regular file, no link, at most 1 MiB): an unreadable one means
// the desktop client is not running, anything else wrong with it makes it invalid.
Result<auth::LauncherDescriptor> load_launcher_descriptor(const std::filesystem::path& path) {
  auto text = auth::read_launcher_descriptor_text(path);
  if (!text) {
    return failure(text.error().code() == cvcli::ErrorCode::AUTH_BROKER_UNAVAILABLE ? kNotRunning
                                                                                    : kDescriptorInvalid);
  }
  auto descriptor = decode_launcher_descriptor(*text);
  if (!descriptor) return failure(kDescriptorInvalid);
  return std::move(*descriptor);
}

bool is_string_equal(const OrderedJson* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// One attempt's end: the session, or the failure and whether it is the broker's definite refusal
// (an answer to this very request that says `success` false), which no later attempt changes.
struct Attempt {
  Result<LaunchSession> session;
  bool refused = false;
};

Attempt failed(std::string_view text) {
  return Attempt{failure(text), false};
}

Attempt check_answer(std::string_view answer, std::string_view request_id,
                     const auth::LauncherDescriptor& descriptor) {
  // The value may be followed by spaces, tabs, carriage returns and line feeds only.
  const std::size_t end = answer.find_last_not_of(" \t\r\n");
  auto parsed = parse_json_strict(answer.substr(0, end == std::string_view::npos ? 0 : end + 1));
  if (!parsed) return failed("Corvane Zuro returned invalid JSON");
  const OrderedJson& value = *parsed;
  const OrderedJson* success = value.is_object() ? member(value, "success") : nullptr;
  const bool own_answer = value.is_object() && is_string_equal(member(value, "request_id"), request_id);
  if (!own_answer || success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    const bool refused = own_answer && success != nullptr && success->is_boolean();
    return Attempt{failure(kNotAuthorized), refused};
  }
  if (!is_string_equal(member(value, "endpoint"), descriptor.endpoint)) {
    return failed("Corvane Zuro returned an invalid Broker endpoint");
  }
  const OrderedJson* capability = member(value, "capability");
  if (capability == nullptr || !capability->is_string() ||
      capability->get_ref<const std::string&>().size() < auth::kMinCapabilityBytes) {
    return failed("Corvane Zuro returned an invalid session capability");
  }
  return Attempt{LaunchSession{descriptor.endpoint, capability->get<std::string>()}, false};
}

asio::awaitable<Attempt> attempt_session(std::filesystem::path descriptor_path,
                                         SessionRequestTimings timings) {
  auto descriptor = load_launcher_descriptor(descriptor_path);
  if (!descriptor) co_return Attempt{descriptor.error(), false};
  const std::string request_id = std::string(auth::kLauncherRequestIdPrefix) + new_uuid_v4();
  std::string request = auth::encode_broker_launch_request({descriptor->bootstrap_capability, request_id});
  request.push_back('\n');

  auto executor = co_await asio::this_coro::executor;
  auto pipe = platform::open_pipe(executor, descriptor->endpoint);
  if (!pipe) co_return failed(kNotRunning);
  // A pipe served by another account is not the desktop client's: the bootstrap capability is
  // never sent there (cvcli's own check).
  if (!auth::check_broker_server(*pipe)) co_return failed(kNotRunning);

  const auto deadline = std::chrono::steady_clock::now() + timings.answer_timeout;
  const auto remaining = [deadline] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  if (auto written = co_await pipe->write_all(request, remaining()); !written) {
    co_return failed("Cannot contact Corvane Zuro");
  }

  std::string answer;
  std::array<char, kReadChunk> chunk{};
  while (answer.size() < kAnswerReadLimit && answer.find('\n') == std::string::npos) {
    const std::size_t room = std::min(chunk.size(), kAnswerReadLimit - answer.size());
    auto read = co_await pipe->read_some(std::span<char>(chunk.data(), room), remaining());
    if (!read) co_return failed("Cannot read Corvane Zuro response");
    if (*read == 0) break;
    answer.append(chunk.data(), *read);
  }
  pipe->close();
  if (const auto line_end = answer.find('\n'); line_end != std::string::npos) answer.resize(line_end + 1);
  if (answer.empty() || answer.size() > auth::kMaxBrokerReplyBytes) {
    co_return failed("Corvane Zuro returned an invalid response");
  }
  co_return check_answer(answer, request_id, *descriptor);
}

}  // namespace

asio::awaitable<Result<LaunchSession>> request_session_once(std::filesystem::path descriptor_path,
                                                            SessionRequestTimings timings) {
  Attempt attempt = co_await attempt_session(std::move(descriptor_path), timings);
  co_return std::move(attempt.session);
}

asio::awaitable<Result<LaunchSession>> request_mcp_session(std::filesystem::path descriptor_path,
                                                           SessionRequestTimings timings) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timings.overall_timeout;
  const auto remaining = [deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  std::string last_error;
  for (int attempt = 1; attempt <= timings.attempts; ++attempt) {
    SessionRequestTimings bounded = timings;
    bounded.answer_timeout =
        std::max(std::chrono::milliseconds(1), std::min(timings.answer_timeout, remaining()));
    Attempt outcome = co_await attempt_session(descriptor_path, bounded);
    if (outcome.session) co_return std::move(outcome.session);
    // The broker said no to this very request: asking again only keeps the MCP host waiting.
    if (outcome.refused) co_return std::move(outcome.session).error();
    last_error = outcome.session.error().message();
    if (attempt == timings.attempts || remaining() <= timings.pause) break;
    asio::steady_timer pause(executor, timings.pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return Error("MCP launch timed out: " + last_error);
}

}  // namespace corvane::bridge
