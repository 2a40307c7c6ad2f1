// The application's native windows, each showing the embedded web interface in a web view, the
// tray icon with its menu, the main-thread loop they run on, and the registration of the
// application's link scheme.
//
// Windows: Win32 windows hosting Microsoft Edge WebView2 (found as its loader finds it, see
// docs/platform.md); the interface is served on the virtual host http://corvane.localhost,
// answered from `resolve` in WebResourceRequested, nothing unpacked to disk; pages talk to the
// host through chrome.webview.postMessage and PostWebMessageAsString; the tray is
// Shell_NotifyIconW. Linux: GTK 3 windows with WebKitGTK on the secure custom scheme
// corvane://localhost, the script message handler "corvane" and window.__corvaneBridge.receive,
// and an Ayatana AppIndicator tray.
//
// On both, only a page of the interface's own origin reaches `message`; messages of any other
// document are dropped.
//
// Threads: create the host on the thread that will run its loop. Window, tray and message calls
// are made on that thread (`on_loop_thread`); `post`, `quit` and `on_loop_thread` may be called
// from any thread. Handlers run on the loop thread, except `resolve`, which runs on one of the
// host's worker threads so that reading an asset never holds up the window-message loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane::platform {

// The origin the web views load the interface from ("http://corvane.localhost" on Windows,
// "corvane://localhost" here).
std::string_view interface_origin();

// The failure of WindowHost::create on a Windows machine without the WebView2 runtime.
inline constexpr std::string_view kWebViewRuntimeMissing =
    "the Microsoft Edge WebView2 runtime is not installed";

// Whether this session has somewhere to show windows: on Windows always, here when a display
// (DISPLAY or WAYLAND_DISPLAY) is set.
bool has_window_display();

// The web views' profile (storage and caches): %LOCALAPPDATA%\<identifier>\EBWebView, beside
// the client's own data; "corvane" stands for an empty identifier.
std::filesystem::path web_view_data_dir(std::string_view identifier);

// Whether a page address belongs to `origin` ("scheme://host[:port]"): the same scheme, host and
// port (letter case of scheme and host ignored), followed by nothing, "/", "?" or "#". So
// "http://corvane.localhost.example/" or "http://corvane.localhost:81/" do not.
bool is_same_origin(std::string_view uri, std::string_view origin);

// The path of an address on `origin` with its query and without its fragment ("/" when empty);
// nothing for an address of another origin.
std::optional<std::string> origin_request_path(std::string_view uri, std::string_view origin);

// One answer of the interface to a request of its web view.
struct WebResponse {
  int status = 404;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct WebWindowOptions {
  std::string label;
  std::string title;
  int width = 1024;  // logical pixels
  int height = 720;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool center = true;
  std::string path = "/";  // page of the interface the window opens
};

struct HostWindowState {
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

// A picture as raw pixels, 4 bytes (R, G, B, A) per pixel, rows top to bottom.
struct HostIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct HostTrayOptions {
  std::string icon_png;  // PNG bytes
  std::string tooltip;
  std::vector<std::pair<std::string, std::string>> menu;  // (id, text); an empty id: a separator
  bool menu_on_left_click = true;
};

enum class HostPageLoad { started, finished };
enum class TrayClick { single, double_click };
enum class TrayButton { left, right, middle };

struct WindowHostHandlers {
  // Answers one request of the interface (its path with the query). Worker thread.
  std::function<WebResponse(std::string_view path)> resolve;
  // A text a page of the interface's origin sent.
  std::function<void(const std::string& label, std::string text)> message;
  std::function<void(const std::string& label, HostPageLoad stage, const std::string& url)> page_load;
  // A person asked to close the window; true keeps it open.
  std::function<bool(const std::string& label)> close_requested;
  // The window is gone after a close that was not kept.
  std::function<void(const std::string& label)> closed;
  std::function<void(const std::string& label, bool focused)> focus_changed;
  std::function<void(const std::string& item_id)> tray_menu;
  std::function<void(TrayClick click, TrayButton button)> tray_icon;
};

struct WindowHostOptions {
  // The application's identifier ("com.corvane.vpn"): the tray item's name here; on Windows the
  // window class and the web view's data folder %LOCALAPPDATA%\<identifier>\EBWebView.
  std::string identifier;
  // Scripts every page of every window runs before its own.
  std::vector<std::string> page_scripts;
  HostIcon window_icon;  // empty: none
  WindowHostHandlers handlers;
};

class WindowHost {
 public:
  // Fails when this machine cannot show the windows: no display here; on Windows no WebView2
  // runtime (kWebViewRuntimeMissing) or one that does not start.
  static Result<std::unique_ptr<WindowHost>> create(WindowHostOptions options);
  virtual ~WindowHost() = default;

  // Loop thread only.
  virtual Status open_window(const WebWindowOptions& options) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status minimize_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Result<HostWindowState> window_state(std::string_view label) = 0;
  // Hands a text to the page of a window (dropped while the window has no page).
  virtual void post_message(std::string_view label, const std::string& text) = 0;
  // Shows the tray icon with its menu (once).
  virtual Status create_tray(const HostTrayOptions& options) = 0;
  // Runs the loop until `quit`.
  virtual void run() = 0;
  // Closes every window and the tray; requests still being answered finish first.
  virtual void close_all() = 0;

  // Any thread.
  virtual void post(std::function<void()> task) = 0;
  virtual void quit() = 0;
  virtual bool on_loop_thread() const = 0;
};

// Registers a link scheme ("corvane-link") for the current user: opening a link of the scheme
// starts `program` with the link as its one argument. Windows:
// HKCU\Software\Classes\<scheme> ("URL:<description>", "URL Protocol") with
// shell\open\command = "<program>" "%1"; here the same keys in the registry stand-in.
Status register_url_scheme(std::string_view scheme, std::string_view description,
                           const std::filesystem::path& program);

}  // namespace corvane::platform
