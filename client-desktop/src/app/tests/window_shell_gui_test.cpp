// The window shell on a real display: the main window shows the embedded interface, pages and
// native code talk over the script-message bridge, the tray item is on the session bus, and
// closing the window hides it. Runs itself under xvfb-run (and a private session bus) when no
// display is set; skips only when no display can be made.
#include <gtest/gtest.h>

#ifdef CORVANE_HAS_WINDOW_SHELL

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/app_state.h"
#include "app/async_runtime.h"
#include "app/client_events.h"
#include "app/client_setup.h"
#include "app/command_dispatcher.h"
#include "app/window_restore.h"
#include "generated_context.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "shell/shell.h"
#include "test_page.h"

namespace corvane::client {
namespace {

constexpr const char* kChildVariable = "CORVANE_GUI_TEST_CHILD";

WebKitWebView* main_web_view() {
  GList* toplevels = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item->data));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(toplevels);
  return found;
}

GtkWindow* main_gtk_window() {
  WebKitWebView* view = main_web_view();
  return view == nullptr ? nullptr : GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

void evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(main_web_view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// Runs `step` on the main loop after `ms`.
void after(int ms, std::function<void()> step) {
  auto* boxed = new std::function<void()>(std::move(step));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `step` on the loop once `done` is set, looking again every 100 ms.
void once_done(const std::atomic<bool>& done, std::function<void()> step) {
  if (done) {
    step();
    return;
  }
  after(100, [&done, step = std::move(step)] { once_done(done, step); });
}

bool tray_item_on_session_bus(const std::string& pid) {
  // The indicator exports a StatusNotifierItem object under /org/ayatana/NotificationItem/ on
  // this process's bus connection.
  platform::ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {
      "-c",
      "for name in $(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames | grep -o \"':[0-9.]*'\" | tr -d \"'\"); do "
      "p=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.GetConnectionUnixProcessID $name 2>/dev/null | grep -o '[0-9]*' | tail "
      "-1); "
      "if [ \"$p\" = \"" +
          pid +
          "\" ]; then gdbus introspect --session --dest $name "
          "--object-path /org/ayatana/NotificationItem --recurse 2>/dev/null | grep -q "
          "org.kde.StatusNotifierItem && exit 0; fi; "
          "done; exit 1"};
  auto child = platform::spawn_process(options);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

struct Observed {
  bool page_loaded = false;
  bool probe_called = false;
  bool event_seen = false;
  bool tray_on_bus = false;
  bool visible_before_close = false;
  bool hidden_after_close = false;
  bool snapshot_written = false;
};

TEST(WindowShellGui, ShowsTheInterfaceWithATrayAndHidesTheWindowOnClose) {
#if defined(__SANITIZE_ADDRESS__)
  // The Ayatana indicator library crashes now and then inside its own main-loop callbacks
  // under AddressSanitizer; the normal build runs this test.
  GTEST_SKIP() << "the tray library is not sanitizer-clean";
#endif
  if (!platform::get_env(kChildVariable)) {
    if (!platform::path_exists("/usr/bin/xvfb-run") || !platform::path_exists("/usr/bin/dbus-run-session")) {
      GTEST_SKIP() << "no display can be made (xvfb-run or dbus-run-session missing)";
    }
    platform::ProcessOptions options;
    options.program = "/usr/bin/xvfb-run";
    options.args = {"-a",
                    "-s",
                    "-screen 0 1280x900x24",
                    "/usr/bin/dbus-run-session",
                    "--",
                    std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=WindowShellGui.*"};
    // The toolkit's own allocations live until the process ends; leak checks would only see them.
    options.env = {{kChildVariable, "1"},
                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                   {"GDK_BACKEND", "x11"},
                   {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1"}};
    options.stdout_mode = platform::StdioMode::inherit;
    options.stderr_mode = platform::StdioMode::inherit;
    auto child = platform::spawn_process(options);
    ASSERT_TRUE(child) << child.error().message();
    auto status = child->wait_for(std::chrono::seconds(90));
    ASSERT_TRUE(status && *status) << "the display test did not finish";
    EXPECT_EQ((*status)->code, 0) << (*status)->describe();
    return;
  }

  platform::testing::TempFolder folder;
  platform::testing::ScopedEnv env;
  env.set("APPDATA", folder.path().string());
  env.set("LOCALAPPDATA", folder.path().string());

  auto shell = shell::make_window_shell();
  ASSERT_TRUE(shell);
  Observed seen;
  std::thread tray_check;
  std::atomic<bool> tray_done{false};
  bool tray_available = false;
  shell::AppBuilder builder;
  builder.manage_shared(std::make_shared<TrayRuntimeState>());
  builder.manage_shared(std::make_shared<OAuthServerRegistry>());
  builder.on_window_event(on_main_window_event);
  builder.on_page_load([&](shell::App&, const shell::PageLoadEvent& event) {
    if (event.stage == shell::PageLoadStage::Finished) seen.page_loaded = true;
  });
  auto dispatcher =
      std::make_shared<const CommandDispatcher>(make_core_command_registry(), shared_runtime().executor());
  builder.invoke_handler(
      make_command_handler(dispatcher, [&](shell::App&, const shell::CommandCall& extra, shell::Responder r) {
        if (extra.command == "test_probe") seen.probe_called = true;
        if (extra.command == "test_event_seen") seen.event_seen = true;
        r.resolve(nullptr);
      }));
  builder.setup([&](shell::App& app) -> Status {
    CORVANE_TRY_STATUS(setup_app(app));
    // Steps on the loop: page loaded -> call a command from the page -> send an event that the
    // page answers -> snapshot -> tray check -> close -> exit.
    after(3000, [&] {
      evaluate(R"(window.__corvaneBridge = window.__corvaneBridge || {};
        const previous = window.__corvaneBridge.receive;
        window.__corvaneBridge.receive = (text) => {
          if (JSON.parse(text).event === "app://store-launch-requested")
            window.webkit.messageHandlers.corvane.postMessage(JSON.stringify({type:"invoke",id:9002,cmd:"test_event_seen",args:{}}));
          if (previous) previous(text);
        };
        window.webkit.messageHandlers.corvane.postMessage(JSON.stringify({type:"invoke",id:9001,cmd:"test_probe",args:{}}));)");
      (void)emit_json_event(app, events::kStoreLaunchRequested, nullptr);
    });
    after(4500, [&] {
      webkit_web_view_get_snapshot(
          main_web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* view, GAsyncResult* result, gpointer data) {
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (surface == nullptr) return;
            std::filesystem::create_directories(CORVANE_GUI_ARTIFACT_DIR);
            std::string path = std::string(CORVANE_GUI_ARTIFACT_DIR) + "/main-window.png";
            *static_cast<bool*>(data) =
                cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(surface);
          },
          &seen.snapshot_written);
      // The bus check asks this process over D-Bus: it runs off the loop, which must answer.
      tray_check = std::thread([&] {
        seen.tray_on_bus = tray_item_on_session_bus(std::to_string(platform::current_process_id()));
        tray_done = true;
      });
      tray_available = app.state<TrayRuntimeState>().tray_available.load();
      auto before = app.window_state(shell::kMainWindow);
      seen.visible_before_close = before && before->visible;
      gtk_window_close(main_gtk_window());
    });
    after(5500, [&] {
      auto after_close = app.window_state(shell::kMainWindow);
      seen.hidden_after_close = after_close && !after_close->visible;
      once_done(tray_done, [&app] { app.exit(0); });
    });
    return {};
  });

  // The page's own requests are read off the window-message loop.
  const auto main_thread = std::this_thread::get_id();
  std::atomic<int> page_requests{0};
  std::atomic<int> page_requests_on_loop{0};
  shell::AppContext context = generated_app_context();
  const std::string identifier = context.identifier;
  context.assets = [inner = context.assets, main_thread, &page_requests,
                    &page_requests_on_loop](std::string_view path) {
    if (path == "/" || path == "/index.html" || path.starts_with("/assets/")) {
      ++page_requests;
      if (std::this_thread::get_id() == main_thread) ++page_requests_on_loop;
    }
    return inner(path);
  };
  auto code = shell->run(std::move(builder), std::move(context), {"corvane_vpn_client"});
  if (tray_check.joinable()) tray_check.join();
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_TRUE(tray_available) << "set-up did not build the tray";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(seen.page_loaded);
  EXPECT_GT(page_requests.load(), 2);
  EXPECT_EQ(page_requests_on_loop.load(), 0) << "interface requests were answered on the main thread";
  EXPECT_TRUE(seen.probe_called) << "the page's command did not arrive";
  EXPECT_TRUE(seen.event_seen) << "the page did not receive the event";
  EXPECT_TRUE(seen.tray_on_bus) << "no tray item on the session bus";
  EXPECT_TRUE(seen.visible_before_close);
  EXPECT_TRUE(seen.hidden_after_close) << "closing did not hide the window";
  EXPECT_TRUE(seen.snapshot_written);
  // The web view's storage is the user profile's, where the Windows web view keeps its own, not
  // in the home folder of whoever runs the client.
  EXPECT_TRUE(std::filesystem::is_directory(folder.path() / identifier / "EBWebView"))
      << "no web storage in " << folder.path();
}

}  // namespace
}  // namespace corvane::client

#endif  // CORVANE_HAS_WINDOW_SHELL
