/*
 * Starts the tunnel through the helper and settles what happened when an answer to a start, stop
 * or pause was lost. In each of those cases the command is not sent again; the helper's status is
 * queried and judged by the reply checks. A separate query confirms the helper's process id by
 * comparing the service's id with that of the pipe server.
 */
#include "helper_client/helper_requests.h"

#include "files/logging.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_replies.h"
#include "helper_client/helper_service_control.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kLogTarget = "corvane_vpn_client::helper_client";

}  // namespace

Json build_ziti_start_request(const TunnelStartInputs& inputs) {
  Json request = Json::object();
  request["cmd"] = "ziti_start";
  request["zet_bin"] = inputs.zet_bin;
  request["identity_path"] = inputs.identity_path;
  // Optional inputs are left out of the request when unset or empty. controller_hosts differs: a
  // list that is set but empty is still sent, as [].
  if (inputs.dns_ip_range) request["dns_ip_range"] = *inputs.dns_ip_range;
  if (!inputs.dns_resolver_domains.empty()) request["dns_resolver_domains"] = inputs.dns_resolver_domains;
  if (!inputs.warmup_hosts.empty()) request["warmup_hosts"] = inputs.warmup_hosts;
  if (inputs.controller_hosts) {
    Json hosts = Json::array();
    for (const auto& entry : *inputs.controller_hosts) {
      Json item = Json::object();
      item["host"] = entry.host;
      item["ip"] = entry.ip;
      hosts.push_back(std::move(item));
    }
    request["controller_hosts"] = std::move(hosts);
  }
  return request;
}

// Only an uncertain error leads to recovery; a definite one is returned at once. Recovery then
// polls ziti_status until the helper reports running with the requested identity or the window
// closes.
asio::awaitable<Result<std::string>> start_tunnel_via_helper(TunnelStartInputs inputs) {
  const auto timings = helper_client_timings();
  auto reply =
      co_await helper_pipe_exchange(timings.start_limit, build_ziti_start_request(inputs), "ziti_start");
  if (reply) co_return reply;
  const std::string start_error = reply.error().message();
  if (!is_uncertain_helper_ipc_error(start_error)) co_return reply;
  const auto deadline = Clock::now() + timings.start_recovery_window;
  for (;;) {
    if (time_left_until(deadline).count() > 0) {
      // The query gets only the time still left, so a slow status exchange cannot stretch the
      // recovery window.
      auto status = co_await within(time_left_until(deadline), helper_ipc_request("ziti_status"));
      if (status && status->ok() && helper_status_matches_identity(**status, inputs.identity_path)) {
        log_warn(kLogTarget, "ziti_start acknowledgement was lost; recovered from authoritative status",
                 {text_field("start_error", start_error)});
        // After recovery the caller receives the ziti_status line, not an answer to ziti_start.
        co_return std::move(**status);
      }
    }
    if (time_left_until(deadline).count() == 0) {
      // The marker must stay at the front of the text, before the description and the original
      // error.
      co_return Error(
          std::string(kWarmConnectRetryMarker) +
          "Failed to confirm Ziti tunnel start after an uncertain helper acknowledgement: " + start_error);
    }
    // The pause is capped by the remaining time, so the last sleep does not run past the deadline
    // on purpose.
    co_await sleep_for(std::min(timings.start_recovery_poll, time_left_until(deadline)));
  }
}

// False means "not confirmed", not "still running": a definite error gives false without asking,
// and so does a failed status query.
asio::awaitable<bool> confirm_stop_after_uncertain_error(std::string error) {
  if (!is_uncertain_helper_ipc_error(error)) co_return false;
  auto status = co_await helper_ipc_request("ziti_status");
  co_return status.ok() && helper_status_confirms_cleanup(*status);
}

// Uses the weaker idle check, so unlike a stop it does not require the helper to report running as
// false.
asio::awaitable<bool> confirm_pause_after_uncertain_error(std::string error) {
  if (!is_uncertain_helper_ipc_error(error)) co_return false;
  auto status = co_await helper_ipc_request("ziti_status");
  co_return status.ok() && helper_lifecycle_idle(*status);
}

// The service's process id is read before and after the status exchange, and the pipe server must
// have the same id. If the service restarts in between, say from 100 to 200, the result is empty.
// Failed service queries are errors, whereas a missing, late or unsuitable reply is just an empty
// result.
asio::awaitable<Result<std::optional<std::uint32_t>>> query_helper_status_after_change(milliseconds limit) {
  using Confirmed = std::optional<std::uint32_t>;
  auto first = co_await query_helper_service_pid_timed();
  if (!first) co_return std::move(first).error();
  auto reply = co_await within(limit, helper_ipc_request_with_peer("status"));
  if (!*first || !reply || !reply->ok() || !helper_status_is_connected_or_idle((*reply)->line) ||
      (*reply)->server_pid != **first) {
    co_return Confirmed();
  }
  auto second = co_await query_helper_service_pid_timed();
  if (!second) co_return std::move(second).error();
  if (*second && **second == **first) co_return *first;
  co_return Confirmed();
}

}  // namespace corvane::client
