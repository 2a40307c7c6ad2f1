/*
 * Ends the VPN tunnel, by stop or by pause, through a command to the helper, and treats a failed
 * command as an uncertain outcome. Both public functions feed one shared coroutine, which sends
 * the command and, if that fails, checks whether the tunnel ended anyway. If that can't be
 * confirmed, it gets the helper running and repeats the send and the check once. Success therefore
 * means either an acknowledgement or a confirmed end state.
 */
#include "ziti/tunnel_stop.h"

#include <string>

#include "files/logging.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_replies.h"
#include "helper_client/helper_requests.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_vpn_client::ziti";

struct EndCommand {
  std::string_view cmd;
  std::string_view word;  // in the final error texts
};

// One command with its acknowledgement.
asio::awaitable<Status> send_command(std::string cmd) {
  auto reply = co_await helper_ipc_request(cmd);
  if (!reply) co_return reply.error();
  co_return check_helper_command_ack(*reply, cmd);
}

// Anything other than kStopCommand is checked as a pause, so a third command would need its own
// branch here.
asio::awaitable<bool> confirm_after_uncertain_error(std::string cmd, std::string error) {
  if (cmd == kStopCommand) co_return co_await confirm_stop_after_uncertain_error(std::move(error));
  co_return co_await confirm_pause_after_uncertain_error(std::move(error));
}

asio::awaitable<Status> end_tunnel_with_recovery(AppState& state, EndCommand command) {
  const std::string cmd(command.cmd);
  const std::string word(command.word);
  Status first = co_await send_command(cmd);
  if (first) co_return Status{};
  const std::string first_error = first.error().message();
  // Checked before recovery, so a tunnel that did end costs no helper restart and no second
  // command.
  if (co_await confirm_after_uncertain_error(cmd, first_error)) {
    log_warn(kTarget, cmd + " acknowledgement was lost; recovered from authoritative postcondition",
             {text_field("first_error", first_error)});
    co_return Status{};
  }
  log_warn(kTarget, "initial " + cmd + " failed; recovering helper and retrying once",
           {text_field("first_error", first_error)});
  Status recovered = co_await ensure_helper_running(state);
  // Without a running helper a retry is pointless, so this returns at once, with the first error
  // and the recovery error in one message.
  if (!recovered) {
    co_return Error("Unable to confirm VPN " + word + " (" + first_error +
                    "); helper recovery failed: " + recovered.error().message());
  }
  Status retry = co_await send_command(cmd);
  if (retry) co_return Status{};
  const std::string retry_error = retry.error().message();
  if (co_await confirm_after_uncertain_error(cmd, retry_error)) {
    log_warn(kTarget,
             "retried " + cmd + " acknowledgement was lost; recovered from authoritative postcondition",
             {text_field("retry_error", retry_error)});
    co_return Status{};
  }
  // Carries only the retry's error; the first one is found in the warning logged before recovery.
  co_return Error("Unable to confirm VPN " + word + " after helper recovery: " + retry_error);
}

}  // namespace

asio::awaitable<Status> stop_tunnel_with_recovery(AppState& state) {
  return end_tunnel_with_recovery(state, EndCommand{kStopCommand, "stop"});
}

asio::awaitable<Status> pause_tunnel_with_recovery(AppState& state) {
  return end_tunnel_with_recovery(state, EndCommand{kPauseCommand, "disconnect"});
}

}  // namespace corvane::client
