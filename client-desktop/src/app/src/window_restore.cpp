#include "app/window_restore.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app_state.h"
#include "app/async_runtime.h"
#include "files/logging.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "corvane_vpn_client::tray";

asio::awaitable<void> main_window_restore_task(shell::App& app, std::shared_ptr<TrayRuntimeState> tray) {
  auto executor = co_await asio::this_coro::executor;
  for (auto delay : kRestoreRetryDelays) {
    asio::steady_timer timer(executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (tray->quit_in_progress.load(std::memory_order_acquire)) {
      tray->restore_pending.store(false, std::memory_order_release);
      co_return;
    }
    if (restore_main_window_now(app)) {
      tray->restore_pending.store(false, std::memory_order_release);
      co_return;
    }
  }
  tray->restore_pending.store(false, std::memory_order_release);
  log_warn(kTarget, "main window could not be restored after bounded startup retries");
}

}  // namespace

bool restore_main_window_now(shell::App& app) {
  if (!app.window_state(shell::kMainWindow)) return false;
  bool unminimized = static_cast<bool>(app.unminimize_window(shell::kMainWindow));
  bool shown = static_cast<bool>(app.show_window(shell::kMainWindow));
  bool focused = static_cast<bool>(app.focus_window(shell::kMainWindow));
  return unminimized && shown && focused;
}

void request_main_window_restore(shell::App& app) {
  auto tray = app.try_state<TrayRuntimeState>();
  if (!tray) {
    restore_main_window_now(app);
    return;
  }
  if (tray->quit_in_progress.load(std::memory_order_acquire)) {
    log_info(kTarget, "window restore ignored while disconnect-and-quit is in progress");
    return;
  }
  bool expected = false;
  if (!tray->restore_pending.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  if (restore_main_window_now(app)) {
    tray->restore_pending.store(false, std::memory_order_release);
    return;
  }
  asio::co_spawn(shared_runtime().executor(), main_window_restore_task(app, tray), asio::detached);
}

void on_main_window_event(shell::App& app, const shell::WindowEvent& event) {
  if (event.kind() != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  auto tray = app.try_state<TrayRuntimeState>();
  if (tray && tray->tray_available.load(std::memory_order_acquire)) {
    (void)app.hide_window(event.label());
  } else {
    (void)app.minimize_window(event.label());
  }
}

void handle_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  if (event.kind == shell::TrayIconEventKind::Click && event.button == shell::MouseButton::Left) {
    request_main_window_restore(app);
  }
}

}  // namespace corvane::client
