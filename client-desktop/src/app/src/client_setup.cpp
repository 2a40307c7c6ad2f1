#include "app/client_setup.h"

#include <boost/asio/post.hpp>

#include "app/app_state.h"
#include "app/blocking.h"
#include "app/deep_links.h"
#include "app/window_restore.h"
#include "app_config/runtime_config.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "files/rotating_log_file.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

constexpr std::string_view kSetupTarget = "corvane_vpn_client::setup";
constexpr std::string_view kDesktopLogName = "desktop.log";

void start_logging() {
  std::shared_ptr<SharedLogFile> file;
  auto folder = app_data_dir_or_temp();
  if (platform::create_dir_all(folder)) {
    if (auto log = RotatingLogFile::open(folder / std::string(kDesktopLogName), kDesktopLogMaxBytes, kDesktopLogMaxFiles)) {
      file = std::make_shared<SharedLogFile>(std::move(*log));
    }
  }
  install_logging(standard_logging_config(std::move(file)));
}

void handle_tray_menu_event(shell::App& app, std::string_view item) {
  if (item == kTrayShowItem) {
    request_main_window_restore(app);
  } else if (item == kTrayQuitItem) {
    app.exit(0);
  }
}

Status create_tray(shell::App& app) {
  shell::TrayConfig tray;
  tray.menu = {{std::string(kTrayShowItem), "显示窗口"}, shell::TrayMenuItem::separator(),
               {std::string(kTrayQuitItem), "断开并退出"}};
  if (app.context().assets) {
    auto icon = app.context().assets(kTrayIconAsset);
    if (icon.status == 200) tray.icon_png = std::move(icon.body);
  }
  if (tray.icon_png.empty()) return Error("tray icon picture is missing");
  tray.tooltip = std::string(kTrayTooltip);
  tray.on_menu_event = handle_tray_menu_event;
  tray.on_icon_event = handle_tray_icon_event;
  return app.create_tray(std::move(tray));
}

}  // namespace

Status setup_app(shell::App& app) {
  record_command_line_deep_links(app.args());
  OAuthConfig oauth = read_oauth_config();
  AppSettings defaults{default_provision_api_url(), default_managed_domain()};
  const auto& built_in = built_in_defaults();
  LoadedAppSettings loaded = load_app_settings(defaults, built_in.provision_api_url, built_in.test_provision_api_url);

  auto state = make_app_state(std::move(oauth), make_token_cell(), make_token_cell(),
                              make_settings_cell(loaded.settings), nullptr, nullptr);
  app.states().manage_shared(state);

  start_logging();

  if (loaded.legacy_migration) {
    boost::asio::post(blocking_pool(), [text = std::move(*loaded.legacy_migration)] {
      if (Status written = migrate_legacy_app_settings(text); !written) {
        log_error(kSetupTarget, "legacy app settings migration could not be persisted",
                  {text_field("error", written.error().message())});
      }
    });
  }

  if (Status tray = create_tray(app); tray) {
    app.state<TrayRuntimeState>().tray_available.store(true, std::memory_order_release);
  } else {
    log_warn(kSetupTarget, "system tray unavailable; window will minimize instead of hiding",
             {text_field("error", tray.error().message())});
  }
  return {};
}

void on_main_page_load(shell::App& app, const shell::PageLoadEvent& event) {
  if (event.webview_label != shell::kMainWindow || event.stage != shell::PageLoadStage::Started) return;
  auto registry = app.try_state<OAuthServerRegistry>();
  if (!registry) return;
  if (registry->frontend_generation.fetch_add(1, std::memory_order_acq_rel) + 1 == 0) {
    registry->frontend_generation.fetch_add(1, std::memory_order_acq_rel);
  }
}

void invoke_handler(shell::App& app, const shell::CommandCall& call, shell::Responder responder,
                    const shell::CommandHandler& fallback) {
  if (call.command == "take_pending_store_launch") {
    responder.resolve(take_pending_store_launch());
  } else if (call.command == "take_pending_harness_setup") {
    responder.resolve(take_pending_harness_setup());
  } else if (fallback) {
    fallback(app, call, std::move(responder));
  } else {
    responder.reject("unknown command `" + call.command + "`");
  }
}

}  // namespace corvane::client
