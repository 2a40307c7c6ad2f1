/*
 * Removes the local Ziti identity and confirms that the helper has cleaned up the tunnel side. One
 * reset asks the helper first, deletes the local files itself if that fails, and reports success
 * only on an acknowledgement or on a status that proves the cleanup. The store operation wraps
 * this under the identity-store gate and, after a failure, recovers the helper and tries once
 * more.
 */
#include "ziti/identity_reset.h"

#include "enrolment/identity_files.h"
#include "files/logging.h"
#include "helper_client/ensure_helper_running.h"
#include "helper_client/helper_client_timings.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_replies.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_vpn_client::ziti";
constexpr std::string_view kResetCommand = "ziti_reset_identity";

// True when the reply acknowledges the reset; otherwise `reason` holds the helper's reason.
bool reset_acknowledged(std::string_view line, std::string& reason) {
  auto parsed = parse_json_bounded(line);
  if (parsed && parsed->is_object()) {
    auto ack = parsed->find("identity_reset");
    // Just a JSON boolean true counts; a string "true" or the number 1 falls through to the
    // failure reasons.
    if (ack != parsed->end() && ack->is_boolean() && ack->get<bool>()) return true;
    auto last = parsed->find("last_error");
    if (last != parsed->end() && last->is_string()) {
      // The helper's text ends up in logs and error messages, so it is sanitised and limited in
      // length; if nothing is left, the generic reason below applies.
      std::string text = sanitize_helper_text(last->get<std::string>(), kHelperErrorTextLimit);
      if (!text.empty()) {
        reason = std::move(text);
        return false;
      }
    }
  }
  reason = "helper omitted identity_reset acknowledgement";
  return false;
}

}  // namespace

asio::awaitable<Status> reset_ziti_identity() {
  auto identity_path = protected_identity_path_text();
  if (!identity_path) {
    co_return Error("Cannot resolve persistent Ziti identity directory: " + identity_path.error().message());
  }
  Json request = Json::object();
  request["cmd"] = std::string(kResetCommand);
  request["identity_path"] = *identity_path;
  const auto limit = helper_client_timings().identity_reset_limit;
  std::string cmd(kResetCommand);
  auto reply = co_await helper_pipe_exchange(limit, std::move(request), std::move(cmd));
  std::string reset_error;
  if (!reply) {
    reset_error = reply.error().message();
    log_warn(kTarget, "helper ziti_reset_identity IPC failed", {text_field("error", reset_error)});
  } else {
    if (reset_acknowledged(*reply, reset_error)) co_return Status{};
    log_warn(kTarget, "helper ziti_reset_identity failed", {text_field("error", reset_error)});
  }
  // The local files are deleted even though the helper didn't confirm, so the identity can't be
  // reused. That alone isn't success, because the tunnel may still be running with it.
  if (auto deleted = delete_identity_artifacts(); !deleted) {
    co_return Error("helper reset failed (" + reset_error +
                    "); delete local identity failed: " + deleted.error().message());
  }
  // With an uncertain error the helper may have finished the reset and lost only the reply.
  // Success then needs a fresh status, no files left on disk and a status that confirms the
  // cleanup.
  if (is_uncertain_helper_ipc_error(reset_error)) {
    auto status = co_await helper_ipc_request("ziti_status");
    if (status && !identity_artifacts_present() && helper_status_confirms_cleanup(*status)) {
      log_warn(kTarget, "identity-reset acknowledgement was lost; recovered from authoritative postcondition",
               {text_field("error", reset_error)});
      co_return Status{};
    }
  }
  co_return Error("local identity removed, but privileged tunnel cleanup was not confirmed: " + reset_error);
}

asio::awaitable<Status> run_identity_store_operation(AppState& state) {
  // Cleared before waiting for the gate, so connect_vpn stops treating the present connection as
  // its own and won't return early on it.
  state.connected_attempt_id.exchange(kNoConnectedAttempt, std::memory_order_acq_rel);
  auto gate = state.identity_store_gate;
  // The permit lives in this coroutine until it returns, so the gate covers both resets and the
  // helper recovery between them.
  auto acquired = co_await gate->acquire();
  if (acquired.outcome != Gate::Outcome::acquired) {
    co_return Error("Identity store operation gate is unavailable");
  }
  Status first = co_await reset_ziti_identity();
  if (first) co_return Status{};
  const std::string first_error = first.error().message();
  log_warn(kTarget, "initial identity reset failed; recovering helper and retrying once",
           {text_field("first_error", first_error)});
  // A second reset makes sense just when the helper is up again; otherwise both errors are
  // reported together.
  Status recovered = co_await ensure_helper_running(state);
  if (!recovered) {
    co_return Error("Unable to confirm tunnel and identity cleanup (" + first_error +
                    "); helper recovery failed: " + recovered.error().message());
  }
  Status second = co_await reset_ziti_identity();
  if (second) co_return Status{};
  co_return Error("Unable to confirm tunnel and identity cleanup after helper recovery: " +
                  second.error().message());
}

}  // namespace corvane::client
