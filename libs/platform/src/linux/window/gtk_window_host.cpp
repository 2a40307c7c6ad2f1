// The window host here: GTK 3 windows with a WebKitGTK web view each, an Ayatana AppIndicator
// tray. The interface is served on the custom scheme "corvane" (origin corvane://localhost),
// registered as secure so pages run in a secure context; pages reach the host through the script
// message handler "corvane" and receive texts through window.__corvaneBridge.receive(<text>).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "platform/window_host.h"

namespace corvane::platform {
namespace {

constexpr const char* kScheme = "corvane";
constexpr const char* kMessageHandler = "corvane";
// Threads that answer the interface's requests, so that reading an asset never holds up the
// window-message loop.
constexpr std::size_t kAssetThreads = 2;

// Invalid UTF-8 in the text is replaced instead of making dump throw.
std::string receive_script(const std::string& text) {
  // A JSON string is a valid JavaScript string literal.
  std::string literal = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The leading test turns the call into a no-op on a page that has not set up the bridge.
  return "window.__corvaneBridge && window.__corvaneBridge.receive(" + literal + ");";
}

class GtkWindowHost;

// One open window. Its address is the user data of the window's signal handlers, so it lives on
// the heap and must outlast the widgets; host is a plain back pointer, not an owner.
struct GtkWindowEntry {
  GtkWindowHost* host = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Set at once by the minimize calls and then kept in step with the window manager by
  // on_state_event.
  bool minimized = false;
};

Error unknown_window(std::string_view label) {
  return Error("window `" + std::string(label) + "` not found");
}

// Runs GTK windows on the thread that constructed it. The exception is asset resolving, which runs
// on asset_pool_ and comes back to the loop through post. Window entries are reached by label from
// the public calls and by pointer from the signal handlers, so an entry may only be freed once its
// widgets are destroyed.
class GtkWindowHost final : public WindowHost {
 public:
  explicit GtkWindowHost(WindowHostOptions options)
      : options_(std::move(options)), loop_thread_(std::this_thread::get_id()) {
    // The context must exist before the scheme is registered on it, and both before open_window
    // creates the first view.
    create_web_context();
    register_scheme();
  }

  ~GtkWindowHost() override {
    // Windows go first: this joins the pool, whose tasks use this object, and destroys the views
    // before their context is released.
    close_all();
    if (!tray_dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(tray_dir_, ignored);
    }
    g_object_unref(web_context_);
  }

  // Builds the view and its handlers first, then the window around it, and starts loading before
  // the window is shown. The entry enters windows_ last; moving the unique_ptr does not move the
  // entry, so the pointers already given to the signals stay valid.
  Status open_window(const WebWindowOptions& config) override {
    if (windows_.count(config.label) != 0) return Error("window `" + config.label + "` already exists");
    auto entry = std::make_unique<GtkWindowEntry>();
    entry->host = this;
    entry->label = config.label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& script : options_.page_scripts) {
      // Injected at document start, so these scripts run ahead of the page's own, and in the top
      // frame only, so embedded frames do not get them.
      WebKitUserScript* user_script =
          webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, user_script);
      webkit_user_script_unref(user_script);
    }
    // The signal detail after "::" must equal the registered handler name. Connecting before
    // registering means no message can arrive without a receiver.
    std::string signal = std::string("script-message-received::") + kMessageHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkWindowHost::on_script_message), entry.get());
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

    // The context and the content manager can only be given to a web view at construction, hence
    // g_object_new with properties. The view holds its own reference to the manager, so ours is
    // dropped right after.
    entry->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                               "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(entry->view, "load-changed", G_CALLBACK(&GtkWindowHost::on_load_changed), entry.get());

    entry->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(entry->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(entry->window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(entry->window), config.resizable ? TRUE : FALSE);
    if (config.min_width > 0 || config.min_height > 0) {
      gtk_widget_set_size_request(entry->window, config.min_width, config.min_height);
    }
    if (config.center) gtk_window_set_position(GTK_WINDOW(entry->window), GTK_WIN_POS_CENTER);
    set_window_icon(entry->window);
    // The window takes over the view's floating reference, so destroying the window also releases
    // the view; entry->view is only borrowed.
    gtk_container_add(GTK_CONTAINER(entry->window), GTK_WIDGET(entry->view));
    g_signal_connect(entry->window, "delete-event", G_CALLBACK(&GtkWindowHost::on_delete), entry.get());
    g_signal_connect(entry->window, "window-state-event", G_CALLBACK(&GtkWindowHost::on_state_event),
                     entry.get());
    g_signal_connect(entry->window, "focus-in-event", G_CALLBACK(&GtkWindowHost::on_focus_in), entry.get());
    g_signal_connect(entry->window, "focus-out-event", G_CALLBACK(&GtkWindowHost::on_focus_out), entry.get());

    std::string url = std::string(interface_origin()) + (config.path.empty() ? "/" : config.path);
    webkit_web_view_load_uri(entry->view, url.c_str());
    // A window opened hidden still loads its page, so the page can be ready by the time
    // show_window is called.
    if (config.visible) gtk_widget_show_all(entry->window);
    windows_.emplace(config.label, std::move(entry));
    return {};
  }

  Status show_window(std::string_view label) override {
    // show_all and not a plain show: in a window opened hidden the web view inside has not been
    // shown yet either.
    return on_window(label, [](GtkWindowEntry& w) { gtk_widget_show_all(w.window); });
  }
  Status hide_window(std::string_view label) override {
    return on_window(label, [](GtkWindowEntry& w) { gtk_widget_hide(w.window); });
  }
  Status minimize_window(std::string_view label) override {
    return on_window(label, [](GtkWindowEntry& w) {
      // Recorded before the window manager reacts, so that window_state called right afterwards
      // already reports the request.
      w.minimized = true;
      gtk_window_iconify(GTK_WINDOW(w.window));
    });
  }
  Status unminimize_window(std::string_view label) override {
    return on_window(label, [](GtkWindowEntry& w) {
      w.minimized = false;
      gtk_window_deiconify(GTK_WINDOW(w.window));
    });
  }
  Status focus_window(std::string_view label) override {
    return on_window(label, [](GtkWindowEntry& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }

  Result<HostWindowState> window_state(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return unknown_window(label);
    return HostWindowState{gtk_widget_get_visible(it->second->window) != FALSE, it->second->minimized,
                           gtk_window_is_active(GTK_WINDOW(it->second->window)) != FALSE};
  }

  void post_message(std::string_view label, const std::string& text) override {
    auto it = windows_.find(std::string(label));
    // There is no status to return, so a text for an unknown or already closed window is dropped.
    if (it == windows_.end() || it->second->view == nullptr) return;
    std::string script = receive_script(text);
    // No callback is passed: the script is started and neither its result nor an error in it is
    // looked at.
    webkit_web_view_evaluate_javascript(it->second->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Checks the picture, writes it to a folder of its own, creates the indicator on that folder and
  // then attaches the menu. Only one tray can exist at a time; close_all clears indicator_.
  Status create_tray(const HostTrayOptions& config) override {
    if (indicator_ != nullptr) return Error("the tray icon already exists");
    if (config.icon_png.empty()) return Error("tray icon picture is empty");
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // The decoding is only a check, so that bad data is reported here; the decoded picture is
    // thrown away and the original bytes are what gets written.
    bool decoded = loader != nullptr &&
                   gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(config.icon_png.data()),
                                           config.icon_png.size(), nullptr) &&
                   gdk_pixbuf_loader_close(loader, nullptr);
    if (loader != nullptr) g_object_unref(loader);
    if (!decoded) return Error("tray icon picture is not a PNG image");
    // AppIndicator takes its picture from a file: keep it in a private folder for our lifetime.
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    if (ec) return Error("tray icon folder unavailable: " + ec.message());
    dir /= "corvane-tray-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("tray icon folder could not be created: " + ec.message());
    // Remembered before the picture is written, so the destructor can remove the folder even if
    // the writing fails.
    tray_dir_ = dir;
    const std::string icon_name = "tray-icon";
    {
      // The enclosing block closes the stream, and so flushes the picture to disk, before the
      // indicator is pointed at the folder.
      std::ofstream out(dir / (icon_name + ".png"), std::ios::binary);
      out.write(config.icon_png.data(), static_cast<std::streamsize>(config.icon_png.size()));
      if (!out) return Error("tray icon picture could not be written");
    }
    // The icon is looked up by name in the given folder, so the name goes without its extension:
    // "tray-icon" finds tray-icon.png.
    indicator_ = app_indicator_new_with_path(options_.identifier.c_str(), icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (indicator_ == nullptr) return Error("tray icon could not be created");
    app_indicator_set_title(indicator_, config.tooltip.c_str());
    app_indicator_set_icon_full(indicator_, icon_name.c_str(), config.tooltip.c_str());

    GtkWidget* menu = gtk_menu_new();
    for (const auto& [id, text] : config.menu) {
      GtkWidget* widget = nullptr;
      // An empty id stands for a separator; its text is ignored and it gets no activate handler.
      if (id.empty()) {
        widget = gtk_separator_menu_item_new();
      } else {
        widget = gtk_menu_item_new_with_label(text.c_str());
        // The widget owns this copy of the id and frees it with itself, so the item does not
        // depend on config after this call. on_tray_item reads it back under the same key.
        g_object_set_data_full(G_OBJECT(widget), "corvane-id", g_strdup(id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&GtkWindowHost::on_tray_item), this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    // The items must be shown explicitly, or the indicator's menu would come up without them.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // A new indicator starts passive, which keeps it out of the panel until this call.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  void run() override {
    // Tells quit that there is a loop to end; gtk_main blocks until that happens.
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }

  // Also called by the destructor, where after an earlier call there are no windows or tray left
  // to close. The pool is not restarted after the join, so this is meant as the end of the host:
  // later asset requests would not be answered.
  void close_all() override {
    // Requests still being read finish (their answers are queued on the loop, drained below);
    // none may outlive the windows.
    asset_pool_.join();
    // The map is emptied first, so a handler that runs during the destruction finds no window by
    // label. The entries themselves stay alive in the local map until the function returns, past
    // the draining below, because signals may still carry their addresses.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, entry] : windows) {
      // Destroying a window directly raises no delete-event, so neither close_requested nor closed
      // is called for these windows.
      if (entry->window != nullptr) gtk_widget_destroy(entry->window);
    }
    if (indicator_ != nullptr) {
      g_object_unref(indicator_);
      indicator_ = nullptr;
    }
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }

  void post(std::function<void()> task) override {
    // Always later, also on the loop thread: a task never runs inside its poster's call.
    auto* boxed = new std::function<void()>(std::move(task));
    // GLib lets other threads add a source, which is how pool threads get back to the loop. The
    // default priority keeps tasks from waiting behind everything else, as they would at idle
    // priority.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Each task runs once; removing the source triggers the notify function that deletes the
          // boxed task, and so does dropping the source unrun.
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void quit() override {
    // Posted so that gtk_main_quit runs on the loop thread whichever thread asks. A quit posted
    // before run stays queued and ends the loop soon after it starts, while one handled during the
    // draining in close_all finds loop_running_ false and does nothing.
    post([this] {
      if (loop_running_ && gtk_main_level() > 0) gtk_main_quit();
    });
  }

  bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }

 private:
  // op is a plain function pointer, so the lambdas passed in cannot capture; all they need must be
  // in the entry.
  Status on_window(std::string_view label, void (*op)(GtkWindowEntry&)) {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return unknown_window(label);
    op(*it->second);
    return {};
  }

  // The web views' storage and cache in their profile folder, as the Windows host's: on the
  // (simulated) machine's user profile, not in the home folder of whoever runs this host, so that
  // a fresh machine starts with no web storage.
  void create_web_context() {
    const std::filesystem::path data = web_view_data_dir(options_.identifier);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", (data / "Cache").c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager.
    g_object_unref(manager);
  }

  void register_scheme() {
    WebKitWebContext* web_context = web_context_;
    // The host is passed without a destroy notify, so it must outlive the requests made through
    // this context.
    webkit_web_context_register_uri_scheme(web_context, kScheme, &GtkWindowHost::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    // Allows CORS requests to be made to the scheme.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }

  void set_window_icon(GtkWidget* window) {
    const HostIcon& icon = options_.window_icon;
    // The pixel data must be exactly four bytes per pixel, 4096 for a 32 by 32 icon; otherwise GDK
    // would read with a wrong row length or past the end. Such an icon is skipped and the window
    // opens without it. The casts come before the multiplication, so it is not done in int.
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() !=
            static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
      return;
    }
    // g_bytes_new copies the pixels and the pixbuf holds a reference to the copy, so options_ is
    // not tied to the icon's lifetime.
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                                  icon.width * 4);
    g_bytes_unref(bytes);
    if (pixbuf == nullptr) return;
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }

  // --- GTK signal handlers (loop thread) ------------------------------------------------------

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkWindowHost*>(data);
    // corvane://localhost/<path>[?query]: the resolver takes the path with its query.
    std::string path = origin_request_path(webkit_uri_scheme_request_get_uri(request), interface_origin())
                           .value_or(std::string("/"));
    // The asset is read on the pool; the answer is handed to the web view on the loop.
    g_object_ref(request);
    // The raw self pointer holds because close_all joins the pool before the host goes away.
    boost::asio::post(self->asset_pool_, [self, request, path = std::move(path)] {
      // Shared because post takes a std::function, whose callable must be copyable; the response
      // is then moved out on the loop.
      auto asset = std::make_shared<WebResponse>();
      // Called on a pool thread, with up to kAssetThreads calls at once, so the resolver must cope
      // with both. Without a resolver the default response is sent.
      if (self->options_.handlers.resolve) *asset = self->options_.handlers.resolve(path);
      self->post([request, asset] {
        finish_scheme_request(request, std::move(*asset));
        g_object_unref(request);
      });
    });
  }

  static void finish_scheme_request(WebKitURISchemeRequest* request, WebResponse asset) {
    // Moved to the heap so that the buffer handed to the stream keeps its address until the bytes'
    // free function deletes the string.
    auto* body = new std::string(std::move(asset.body));
    const gsize size = body->size();
    // The bytes own the body; the stream keeps the bytes.
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
    if (!asset.content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
    }
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : asset.headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    // The request takes the references it needs, so the response and the stream are released here.
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* entry = static_cast<GtkWindowEntry*>(data);
    // Only the interface's own page reaches the host, not a page the view navigated to.
    const char* uri = entry->view != nullptr ? webkit_web_view_get_uri(entry->view) : nullptr;
    if (uri == nullptr || !is_same_origin(uri, interface_origin())) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Pages have to send strings, for example JSON text; any other value is ignored.
    if (value == nullptr || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    const auto& handler = entry->host->options_.handlers.message;
    if (handler) handler(entry->label, std::move(message));
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* entry = static_cast<GtkWindowEntry*>(data);
    // Redirects and the commit step are not reported, only the two ends of a load.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const auto& handler = entry->host->options_.handlers.page_load;
    if (!handler) return;
    const char* uri = webkit_web_view_get_uri(view);
    handler(entry->label, event == WEBKIT_LOAD_STARTED ? HostPageLoad::started : HostPageLoad::finished,
            uri != nullptr ? uri : "");
  }

  // Both ways out return TRUE, which stops GTK's own destruction of the window: either the close
  // was refused, or the window has already been destroyed here.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<GtkWindowEntry*>(data);
    GtkWindowHost* self = entry->host;
    const auto& handlers = self->options_.handlers;
    // A true result from close_requested refuses the close and leaves the window open.
    if (handlers.close_requested && handlers.close_requested(entry->label)) return TRUE;
    // The close goes ahead: the window is destroyed.
    std::string label = entry->label;
    auto it = self->windows_.find(label);
    if (it != self->windows_.end()) {
      // The entry leaves the map before the window is destroyed, so handlers find the label gone,
      // yet owned keeps it alive for signals raised during the destruction.
      auto owned = std::move(it->second);
      self->windows_.erase(it);
      gtk_widget_destroy(owned->window);
    }
    if (handlers.closed) handlers.closed(label);
    return TRUE;
  }

  static gboolean on_state_event(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* entry = static_cast<GtkWindowEntry*>(data);
    // Other state changes, such as maximizing, also arrive here and must not touch the flag.
    if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
      entry->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    }
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<GtkWindowEntry*>(data);
    if (entry->host->options_.handlers.focus_changed)
      entry->host->options_.handlers.focus_changed(entry->label, true);
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<GtkWindowEntry*>(data);
    if (entry->host->options_.handlers.focus_changed) {
      entry->host->options_.handlers.focus_changed(entry->label, false);
    }
    return FALSE;
  }

  static void on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkWindowHost*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvane-id"));
    if (id != nullptr && self->options_.handlers.tray_menu) self->options_.handlers.tray_menu(id);
  }

  WindowHostOptions options_;
  // Taken from the constructing thread, which therefore has to be the one that calls run.
  std::thread::id loop_thread_;
  WebKitWebContext* web_context_ = nullptr;  // the views' own, with their storage on the machine
  std::map<std::string, std::unique_ptr<GtkWindowEntry>> windows_;
  AppIndicator* indicator_ = nullptr;
  std::filesystem::path tray_dir_;
  bool loop_running_ = false;
  // Declared last and so destroyed first, while the members its tasks use still exist.
  boost::asio::thread_pool asset_pool_{kAssetThreads};
};

}  // namespace

Result<std::unique_ptr<WindowHost>> WindowHost::create(WindowHostOptions options) {
  // Unlike gtk_init, this returns when no display can be opened instead of ending the process, so
  // the caller gets an error.
  if (!gtk_init_check(nullptr, nullptr)) {
    return Error("cannot open a display for the window shell");
  }
  return std::unique_ptr<WindowHost>(std::make_unique<GtkWindowHost>(std::move(options)));
}

}  // namespace corvane::platform
