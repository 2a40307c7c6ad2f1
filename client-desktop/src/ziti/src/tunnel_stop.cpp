#include "ziti/tunnel_stop.h"

#include "files/logging.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_replies.h"
#include "helper_client/helper_requests.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_vpn_client::ziti";

// One "ziti_stop" with its acknowledgement.
asio::awaitable<Status> send_stop() {
  auto reply = co_await helper_ipc_request(std::string(kStopCommand));
  if (!reply) co_return reply.error();
  co_return check_helper_command_ack(*reply, kStopCommand);
}

}  // namespace

asio::awaitable<Status> stop_tunnel_with_recovery(AppState& state) {
  Status first = co_await send_stop();
  if (first) co_return Status{};
  const std::string first_error = first.error().message();
  if (co_await confirm_stop_after_uncertain_error(first_error)) {
    log_warn(kTarget, "ziti_stop acknowledgement was lost; recovered from authoritative postcondition",
             {text_field("first_error", first_error)});
    co_return Status{};
  }
  log_warn(kTarget, "initial ziti_stop failed; recovering helper and retrying once",
           {text_field("first_error", first_error)});
  Status recovered = co_await ensure_helper_running(state);
  if (!recovered) {
    co_return Error("Unable to confirm VPN stop (" + first_error +
                    "); helper recovery failed: " + recovered.error().message());
  }
  Status retry = co_await send_stop();
  if (retry) co_return Status{};
  const std::string retry_error = retry.error().message();
  if (co_await confirm_stop_after_uncertain_error(retry_error)) {
    log_warn(kTarget,
             "retried ziti_stop acknowledgement was lost; recovered from authoritative postcondition",
             {text_field("retry_error", retry_error)});
    co_return Status{};
  }
  co_return Error("Unable to confirm VPN stop after helper recovery: " + retry_error);
}

}  // namespace corvane::client
