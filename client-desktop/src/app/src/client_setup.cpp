/*
 * Brings the client up inside the shell: configuration and settings first, then the shared state,
 * the link broker, logging and the session record, and at the end the tray, the model proxy and
 * the background watchers. The order matters because later steps use the state and the log that
 * earlier ones put in place. Subsystems are optional hooks, and an empty one is skipped. A failed
 * broker start ends the setup with an error, while a missing tray or a failed settings write is
 * only logged.
 */
#include "app/client_setup.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/app_state.h"
#include "app/async_runtime.h"
#include "app/blocking.h"
#include "app/client_subsystems.h"
#include "app/deep_links.h"
#include "app/session_evidence.h"
#include "app/tray_quit.h"
#include "app/window_restore.h"
#include "app_config/runtime_config.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "files/panic_hook.h"
#include "files/rotating_log_file.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

constexpr std::string_view kSetupTarget = "corvane_vpn_client::setup";
constexpr std::string_view kDesktopLogName = "desktop.log";

// The icon comes from the context's assets. Without an asset source, or with a status other than
// 200, icon_png stays empty and no tray is created; setup_app turns that error into a warning.
Status create_tray(shell::App& app) {
  shell::TrayConfig tray;
  tray.menu = {{std::string(kTrayShowItem), "显示窗口"},
               shell::TrayMenuItem::separator(),
               {std::string(kTrayQuitItem), "断开并退出"}};
  if (app.context().assets) {
    auto icon = app.context().assets(kTrayIconAsset);
    if (icon.status == 200) tray.icon_png = std::string(icon.body_bytes());
  }
  if (tray.icon_png.empty()) return Error("tray icon picture is missing");
  tray.tooltip = std::string(kTrayTooltip);
  tray.on_menu_event = handle_tray_menu_event;
  tray.on_icon_event = handle_tray_icon_event;
  return app.create_tray(std::move(tray));
}

// Each watcher gets its own strand, so its steps never overlap on the runtime's threads. It is
// detached, so nothing waits for its end, and the application has to stay alive while it runs.
void start_watcher(shell::App& app, const BackgroundWatcher& watcher) {
  if (watcher) {
    boost::asio::co_spawn(boost::asio::make_strand(shared_runtime().executor()), watcher(app),
                          boost::asio::detached);
  }
}

}  // namespace

std::filesystem::path client_log_path() {
  return app_data_dir_or_temp() / std::string(kDesktopLogName);
}

// May be called repeatedly: the mutex joins the check and the installation into one step, so a
// later caller finds logging installed and returns. If the folder cannot be created or the log
// cannot be opened, file stays null and logging is installed without it.
void start_client_logging() {
  static std::mutex once;
  std::lock_guard lock(once);
  if (logging_installed()) return;
  std::shared_ptr<SharedLogFile> file;
  const auto path = client_log_path();
  if (platform::create_dir_all(path.parent_path())) {
    if (auto log = RotatingLogFile::open(path, kDesktopLogMaxBytes, kDesktopLogMaxFiles)) {
      file = std::make_shared<SharedLogFile>(std::move(*log));
    }
  }
  install_logging(standard_logging_config(std::move(file)));
}

Status setup_app(shell::App& app) {
  auto subsystems = app.try_state<ClientSubsystems>();
  // With an empty set in place of a missing one, the steps below need to test only the single
  // hooks.
  if (!subsystems) subsystems = std::make_shared<ClientSubsystems>();

  // 1-5. Deep links, run-time configuration, settings with the legacy migration.
  record_command_line_deep_links(app.args());
  OAuthConfig oauth = read_oauth_config();
  AppSettings defaults{default_provision_api_url(), default_managed_domain()};
  const auto& built_in = built_in_defaults();
  LoadedAppSettings loaded =
      load_app_settings(defaults, built_in.provision_api_url, built_in.test_provision_api_url);

  // 6-7. Shared pieces and the application state, registered before anything can use them.
  SettingsCell settings = make_settings_cell(loaded.settings);
  // The proxy and AppState receive the same two cells, so a token stored through one is seen
  // through the other.
  TokenCell access_token = make_token_cell();
  TokenCell llm_token = make_token_cell();
  const ModelProxySeam& proxy = subsystems->model_proxy;
  std::shared_ptr<LlmProxyState> llm_proxy =
      proxy.init_state ? proxy.init_state(access_token, llm_token, settings) : nullptr;
  const LinkBrokerSeam& broker = subsystems->link_broker;
  std::shared_ptr<BrokerState> broker_state = broker.new_state ? broker.new_state() : nullptr;
  auto state = make_app_state(std::move(oauth), access_token, llm_token, settings, llm_proxy, broker_state);
  app.states().manage_shared(state);

  // 8. The link broker: without it the tools that depend on the client cannot work.
  if (broker.start) {
    // An error returns from setup at once, before the log, tray, proxy and watchers are started.
    if (Status started = broker.start(app, broker_state); !started) return started.error();
  }

  // 9-10. Log, panic hook, session evidence.
  start_client_logging();
  install_redacting_panic_hook(std::string(kSessionComponent), std::string(kPanicLogTarget));
  // The application takes the guard into its managed state, since a guard held only by session
  // would end with this block.
  if (auto session = record_desktop_session(app_data_dir_or_temp(), app.context().version); session.guard) {
    app.states().manage_shared(session.guard);
  }

  // What a client killed while it wrote left behind goes before anything writes those files
  // again: temporary files of writers that are gone, in the data folder and beside the other
  // programs' files this client manages.
  if (auto folder = resolve_app_data_dir())
    platform::remove_stale_atomic_temps_in(*folder, [](std::string_view) { return true; });
  if (subsystems->remove_leftovers) subsystems->remove_leftovers();

  // 11. The migrated settings are written back in the background.
  if (loaded.legacy_migration) {
    // The text is moved into the task because loaded is gone once setup returns. Writing on the
    // blocking pool keeps this thread free, and if the write fails the running client still uses
    // the migrated address it already has in memory.
    boost::asio::post(blocking_pool(), [text = std::move(*loaded.legacy_migration)] {
      if (Status written = migrate_legacy_app_settings(text); !written) {
        log_error(kSetupTarget, "legacy app settings migration could not be persisted",
                  {text_field("error", written.error().message())});
      }
    });
  }

  // 12. Tray.
  if (Status tray = create_tray(app); tray) {
    // The flag is raised only after the tray exists, so the window is not hidden with no tray to
    // bring it back.
    app.state<TrayRuntimeState>().tray_available.store(true, std::memory_order_release);
  } else {
    log_warn(kSetupTarget, "system tray unavailable; window will minimize instead of hiding",
             {text_field("error", tray.error().message())});
  }

  // 13. Model proxy, then the watchers, last.
  if (llm_proxy) {
    // The callback goes in before the start, so a running proxy finds it in place.
    if (proxy.install_app_handle_callback) proxy.install_app_handle_callback(llm_proxy, app);
    if (proxy.start_once) proxy.start_once(llm_proxy);
  }
  start_watcher(app, subsystems->revoke_watcher);
  start_watcher(app, subsystems->auth_refresh_monitor);
  return {};
}

// Acts only when the main window begins a page load; other windows and other stages return early,
// and so does an application without the registry.
void on_main_page_load(shell::App& app, const shell::PageLoadEvent& event) {
  if (event.webview_label != shell::kMainWindow || event.stage != shell::PageLoadStage::Started) return;
  auto registry = app.try_state<OAuthServerRegistry>();
  if (!registry) return;
  oauth::on_main_page_load(*registry);
}

}  // namespace corvane::client
