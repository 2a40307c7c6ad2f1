#include "app/tray_quit.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "app/app_state.h"
#include "app/async_runtime.h"
#include "app/client_events.h"
#include "app/client_setup.h"
#include "app/client_subsystems.h"
#include "app/persisted_state.h"
#include "app/window_restore.h"
#include "files/logging.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_vpn_client::tray";

// Takes the VPN-state lock; a lock whose last holder failed is used all the same, as clean-up
// does, so that a failed holder never makes quitting impossible.
PoisonableMutex<VpnState>::Guard lock_vpn_state(AppState& state) {
  auto guard = state.vpn_state.lock_recovering();
  if (guard.recovered()) {
    log_warn(kTarget, "recovering poisoned VPN state lock during disconnect-and-quit",
             {text_field("error", kPoisonedLockText)});
  }
  return guard;
}

void send_vpn_state(shell::App& app, const VpnState& state) {
  if (Status sent = emit_vpn_state(app, state); !sent) {
    log_warn(kTarget, "emit vpn://state failed", {text_field("error", sent.error().message())});
  }
}

// Steps 2 to 6: nothing when the quit may go on, else the reason it is called off.
asio::awaitable<std::optional<std::string>> disconnect_for_quit(shell::App& app, AppState& state,
                                                                const TunnelQuitSeam& seam) {
  const std::uint64_t attempt = state.connect_attempt_id.fetch_add(1, std::memory_order_acq_rel) + 1;
  Status intent = co_await persist_user_intent_once(state, std::string(kQuitIntent), attempt);

  VpnStatus prior_status;
  VpnState connecting;
  {
    auto guard = lock_vpn_state(state);
    prior_status = guard->status;
    guard->status = VpnStatus::Connecting;
    guard->error.reset();
    connecting = *guard;
  }
  send_vpn_state(app, connecting);

  auto turn = co_await state.tunnel_operation_lock->acquire();
  if (turn.outcome != Gate::Outcome::acquired) co_return std::string("Tunnel operation lock is unavailable");
  Status stopped = Error("tunnel stop is not available in this build");
  if (seam.stop_tunnel) stopped = co_await seam.stop_tunnel(state);
  std::optional<std::string> failure;
  if (!stopped) {
    const std::string reason = stopped.error().message();
    VpnState restored;
    {
      auto guard = lock_vpn_state(state);
      guard->status = prior_status;
      guard->error = reason;
      restored = *guard;
    }
    send_vpn_state(app, restored);
    failure = intent ? reason : quit_stop_and_intent_failed_text(reason, intent.error().message());
  } else if (!intent) {
    failure = quit_intent_not_persisted_text(intent.error().message());
  }
  turn.permit.release();
  co_return failure;
}

void call_off_quit(shell::App& app, TrayRuntimeState* tray, const std::string& failure) {
  log_error(kTarget, "tray quit aborted because VPN stop was not confirmed", {text_field("error", failure)});
  if (tray != nullptr) tray->quit_in_progress.store(false, std::memory_order_release);
  request_main_window_restore(app);
  (void)emit_json_event(app, events::kQuitFailed, failure);
}

}  // namespace

std::string quit_intent_not_persisted_text(std::string_view intent_error) {
  return "VPN stopped, but the disconnected state could not be persisted for restart: " +
         std::string(intent_error);
}

std::string quit_stop_and_intent_failed_text(std::string_view stop_error, std::string_view intent_error) {
  return std::string(stop_error) + "; reconnect intent cleanup failed: " + std::string(intent_error);
}

void handle_tray_menu_event(shell::App& app, std::string_view item) {
  if (item == kTrayShowItem) {
    request_main_window_restore(app);
    return;
  }
  if (item != kTrayQuitItem) return;
  auto tray = app.try_state<TrayRuntimeState>();
  if (!tray) return;
  bool expected = false;
  if (!tray->quit_in_progress.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    log_info(kTarget, "duplicate tray quit request ignored");
    return;
  }
  asio::co_spawn(asio::make_strand(shared_runtime().executor()), quit_app_flow(app), asio::detached);
}

asio::awaitable<void> quit_app_flow(shell::App& app) {
  auto tray = app.try_state<TrayRuntimeState>();
  auto state = app.try_state<AppState>();
  auto subsystems = app.try_state<ClientSubsystems>();
  const TunnelQuitSeam seam = subsystems ? subsystems->quit : TunnelQuitSeam{};

  std::optional<std::string> failure;
  try {
    if (!state) {
      failure = "application state is not available";
    } else {
      failure = co_await disconnect_for_quit(app, *state, seam);
    }
  } catch (const std::exception& e) {
    failure = std::string("disconnect-and-quit task failed: ") + e.what();
  }
  if (failure) {
    call_off_quit(app, tray.get(), *failure);
    co_return;
  }

  // The tunnel is stopped: the helper is asked to leave only when no service manager owns it.
  if (seam.inspect_helper_service) {
    auto service = co_await seam.inspect_helper_service();
    if (!service) {
      log_warn(kTarget, "leaving helper untouched during quit because SCM ownership is unknown",
               {text_field("error", service.error().message())});
    } else if (!service->has_value() && seam.request_helper_shutdown) {
      (void)co_await seam.request_helper_shutdown();
    }
  }
  app.exit(0);
}

}  // namespace corvane::client
