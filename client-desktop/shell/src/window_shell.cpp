// The window shell on the platform's window host (platform/window_host.h: WebView2 windows on
// Windows, GTK and WebKitGTK here): the application's windows show the embedded interface, the
// bridge runs over the host's page messages, the tray and the window operations go to the host.
// Calls from other threads are carried to the loop thread.
#include <chrono>
#include <future>
#include <mutex>
#include <set>

#include "platform/window_host.h"
#include "shell/app_core.h"
#include "shell/shell.h"

namespace corvane::shell {
namespace {

// How long a caller on another thread waits for the loop thread to carry out a call.
constexpr std::chrono::milliseconds kCrossThreadCallWait{2000};

// The copy is made field by field, so a field added to WindowConfig reaches the host only once it
// is copied here too.
platform::WebWindowOptions host_window(const WindowConfig& config) {
  platform::WebWindowOptions options;
  options.label = config.label;
  options.title = config.title;
  options.width = config.width;
  options.height = config.height;
  options.min_width = config.min_width;
  options.min_height = config.min_height;
  options.resizable = config.resizable;
  options.visible = config.visible;
  options.center = config.center;
  options.path = config.path;
  return options;
}

// Left is also the fallback: a value that no case names leaves the switch and comes out as
// MouseButton::Left.
MouseButton shell_button(platform::TrayButton button) {
  switch (button) {
    case platform::TrayButton::right:
      return MouseButton::Right;
    case platform::TrayButton::middle:
      return MouseButton::Middle;
    case platform::TrayButton::left:
      break;
  }
  return MouseButton::Left;
}

// One run of the application on the window host. Its operations may be called from any thread, but
// the host itself does its work on the loop thread. Host callbacks enter through the handlers set
// in host_options(), and calls from elsewhere go through post(). The host exists only between
// attach() and detach(), both called from run_to_end().
class HostedApp final : public AppCore {
 public:
  using AppCore::AppCore;

  // Every way out of run_to_end(), an error as much as an exit code, passes through ended() before
  // the caller sees it.
  Result<int> run() { return ended(run_to_end()); }

 private:
  Result<int> run_to_end() {
    // Three outcomes: an error, a value holding an exit code (the process is done already), or an
    // empty value, which means carry on and become the application.
    auto built = build();
    if (!built) return std::move(built).error();
    if (*built) {
      finish();
      return **built;
    }
    // Only a process that goes on to be the application needs the windows: one that handed its
    // command line over or lost the start-up arbitration has ended above, before any window or
    // web view exists.
    auto host = platform::WindowHost::create(host_options());
    if (!host) {
      finish();
      return Error("error while running application: " + host.error().message());
    }
    attach(std::move(*host));
    // The windows open before setup runs, so setup can already act on them by label. A label is
    // recorded only after its window has opened; until then the window operations answer that it
    // is not found.
    for (const auto& config : context().windows) {
      if (Status opened = host_->open_window(host_window(config)); !opened) {
        detach();
        finish();
        return Error("error while running application: " + opened.error().message());
      }
      std::lock_guard lock(labels_mutex_);
      labels_.insert(config.label);
    }
    if (Status setup = run_setup(); !setup) {
      detach();
      finish();
      return std::move(setup).error();
    }
    // Setup may already have called exit(). The loop is then not entered at all, and the recorded
    // code is returned below. A loop that ends with no exit recorded gives 0.
    if (!exit_requested()) host_->run();
    detach();
    finish();
    return exit_requested().value_or(0);
  }

 public:
  // --- App ---------------------------------------------------------------------------------

  Status show_window(std::string_view label) override {
    return on_window(label, [](platform::WindowHost& h, const std::string& l) { return h.show_window(l); });
  }
  Status hide_window(std::string_view label) override {
    return on_window(label, [](platform::WindowHost& h, const std::string& l) { return h.hide_window(l); });
  }
  Status minimize_window(std::string_view label) override {
    return on_window(label,
                     [](platform::WindowHost& h, const std::string& l) { return h.minimize_window(l); });
  }
  Status unminimize_window(std::string_view label) override {
    return on_window(label,
                     [](platform::WindowHost& h, const std::string& l) { return h.unminimize_window(l); });
  }
  Status focus_window(std::string_view label) override {
    return on_window(label, [](platform::WindowHost& h, const std::string& l) { return h.focus_window(l); });
  }

  Result<WindowState> window_state(std::string_view label) override {
    if (!has_label(label)) return unknown_window(label);
    // The label is copied into the call because the caller's view may be gone by the time the loop
    // thread runs it, for instance after the wait has timed out.
    return on_loop<Result<WindowState>>(
        [label = std::string(label)](platform::WindowHost& host) -> Result<WindowState> {
          auto state = host.window_state(label);
          if (!state) return std::move(state).error();
          return WindowState{state->visible, state->minimized, state->focused};
        });
  }

  Status create_tray(TrayConfig config) override {
    platform::HostTrayOptions options;
    options.icon_png = config.icon_png;
    options.tooltip = config.tooltip;
    options.menu_on_left_click = config.menu_on_left_click;
    for (const auto& item : config.menu) options.menu.emplace_back(item.id, item.text);
    {
      // The configuration, with its handlers, is stored before the host is asked for the icon, so
      // the first click already finds them. The options were filled above because the move empties
      // `config`.
      std::lock_guard lock(tray_mutex_);
      tray_ = std::move(config);
    }
    return on_loop<Status>(
        [options = std::move(options)](platform::WindowHost& host) { return host.create_tray(options); });
  }

  void exit(int code) override {
    // The request is recorded before the host is looked at, so it counts even when there is no
    // host yet: run_to_end() checks it before entering the loop.
    record_exit_request(code);
    std::lock_guard lock(host_mutex_);
    if (host_) host_->quit();
  }

  // The host, the waiting list and the detached flag are read under the one lock that attach() and
  // detach() take, so a task cannot slip in between the list being emptied and the host being set.
  void post(std::function<void()> task) override {
    std::lock_guard lock(host_mutex_);
    if (host_) {
      host_->post(std::move(task));
    } else if (!detached_) {
      // Posted while the application is being built: run once the loop exists.
      pending_.push_back(std::move(task));
    }
  }

 protected:
  // Success here means queued, not delivered. The labels are read when the task runs on the loop
  // thread, so the message goes to the windows open at that moment, and they are copied so that
  // labels_mutex_ is not held while posting to the pages.
  Status deliver_to_webviews(const std::string& message) override {
    post([this, message] {
      std::set<std::string> labels;
      {
        std::lock_guard lock(labels_mutex_);
        labels = labels_;
      }
      for (const auto& label : labels) host_->post_message(label, message);
    });
    return {};
  }

 private:
  static Error unknown_window(std::string_view label) {
    return Error("window `" + std::string(label) + "` not found");
  }

  platform::WindowHostOptions host_options() {
    platform::WindowHostOptions options;
    options.identifier = context().identifier;
    options.page_scripts = page_scripts();
    const IconImage& icon = context().window_icon;
    options.window_icon = platform::HostIcon{icon.width, icon.height, icon.rgba};
    // The handlers capture `this`, so the host must be gone before this object is; detach() sees
    // to that on each path that attached one.
    auto& handlers = options.handlers;
    handlers.resolve = [this](std::string_view path) {
      platform::WebResponse response;
      if (!context().assets) return response;
      AssetResponse asset = context().assets(path);
      response.status = asset.status;
      response.content_type = std::move(asset.content_type);
      response.headers = std::move(asset.headers);
      // A shared body still belongs to the asset resolver and is copied; a body of the response's
      // own can be moved out.
      response.body = asset.shared_body ? *asset.shared_body : std::move(asset.body);
      return response;
    };
    handlers.message = [this](const std::string& label, std::string text) {
      // The reply may be produced on another thread and after this handler has returned. It
      // therefore goes back through post(), with its own copies of the label and the text.
      message_from_page(label, text, [this, label](std::string reply) {
        post([this, label, reply = std::move(reply)] { host_->post_message(label, reply); });
      });
    };
    handlers.page_load = [this](const std::string& label, platform::HostPageLoad stage,
                                const std::string& url) {
      page_loaded(PageLoadEvent{
          label, stage == platform::HostPageLoad::started ? PageLoadStage::Started : PageLoadStage::Finished,
          url});
    };
    handlers.close_requested = [this](const std::string& label) {
      // The answer of the event goes back to the host, unlike that of the other window events,
      // which is dropped.
      return window_event(label, WindowEventKind::CloseRequested);
    };
    handlers.closed = [this](const std::string& label) {
      // The event is sent while the label is still listed. With two windows open, closing the
      // first leaves one label and the loop goes on; closing the second empties the set and ends
      // the application with code 0.
      window_event(label, WindowEventKind::Destroyed);
      bool none_left = false;
      {
        std::lock_guard lock(labels_mutex_);
        labels_.erase(label);
        none_left = labels_.empty();
      }
      if (none_left) exit(0);
    };
    handlers.focus_changed = [this](const std::string& label, bool focused) {
      window_event(label, focused ? WindowEventKind::Focused : WindowEventKind::Unfocused);
    };
    handlers.tray_menu = [this](const std::string& id) {
      std::function<void(App&, std::string_view)> handler;
      {
        std::lock_guard lock(tray_mutex_);
        // The handler is copied out and called without the lock, because it may call
        // create_tray(), which takes the same non-recursive mutex.
        handler = tray_.on_menu_event;
      }
      if (handler) handler(*this, id);
    };
    handlers.tray_icon = [this](platform::TrayClick click, platform::TrayButton button) {
      std::function<void(App&, const TrayIconEvent&)> handler;
      {
        std::lock_guard lock(tray_mutex_);
        handler = tray_.on_icon_event;
      }
      TrayIconEvent event{click == platform::TrayClick::double_click ? TrayIconEventKind::DoubleClick
                                                                     : TrayIconEventKind::Click,
                          shell_button(button)};
      if (handler) handler(*this, event);
    };
    return options;
  }

  void attach(std::unique_ptr<platform::WindowHost> host) {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(host_mutex_);
      host_ = std::move(host);
      pending.swap(pending_);
      // The waiting tasks are handed over under the lock, in the order they came, so they reach
      // the host ahead of anything posted later.
      for (auto& task : pending) host_->post(std::move(task));
    }
  }

  // Closes the windows (requests in flight finish first) and lets go of the host; tasks posted
  // afterwards are dropped.
  void detach() {
    {
      std::lock_guard lock(labels_mutex_);
      labels_.clear();
    }
    // host_mutex_ must not be held here: closing a window can call back into exit() or post(),
    // which take it. The same goes for destroying the host below, which is why it is first moved
    // to a local.
    host_->close_all();
    std::unique_ptr<platform::WindowHost> host;
    {
      std::lock_guard lock(host_mutex_);
      host = std::move(host_);
      detached_ = true;
    }
    host.reset();
  }

  bool has_label(std::string_view label) {
    std::lock_guard lock(labels_mutex_);
    return labels_.count(std::string(label)) != 0;
  }

  // Carries out `op` directly on the loop thread and returns its own status. From another thread
  // it only queues the operation: success then means that the label was known, and a later failure
  // of `op` is dropped.
  Status on_window(std::string_view label, Status (*op)(platform::WindowHost&, const std::string&)) {
    if (!has_label(label)) return unknown_window(label);
    std::string name(label);
    if (on_loop_thread()) return op(*host_, name);
    post([this, op, name] {
      if (host_) (void)op(*host_, name);
    });
    return {};
  }

  bool on_loop_thread() {
    std::lock_guard lock(host_mutex_);
    // Without a host the answer is false, so callers take the posting path. The lock is released
    // on return, which lets the operation that follows call back into this class.
    return host_ && host_->on_loop_thread();
  }

  // Runs `call` on the loop thread and returns its answer, waiting at most kCrossThreadCallWait
  // when called from another thread.
  template <typename T>
  T on_loop(std::function<T(platform::WindowHost&)> call) {
    if (on_loop_thread()) return call(*host_);
    // The promise is shared because std::function needs a copyable callable, and because the task
    // may still set its value after the waiting caller has given up.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([this, promise, call = std::move(call)] { promise->set_value(call(*host_)); });
    if (future.wait_for(kCrossThreadCallWait) != std::future_status::ready) {
      return Error("the window shell did not answer within " + std::to_string(kCrossThreadCallWait.count()) +
                   " ms");
    }
    return future.get();
  }

  // The host is set once the application is built and reset after the loop; it is only used on
  // the loop thread, or under host_mutex_ to post to it.
  std::mutex host_mutex_;
  std::unique_ptr<platform::WindowHost> host_;
  std::vector<std::function<void()>> pending_;
  // host_ is null both before attach() and after detach(); this flag tells post() whether to keep
  // a task or drop it.
  bool detached_ = false;
  std::mutex labels_mutex_;
  // Labels of the windows now open, guarded by labels_mutex_. The window operations check it
  // before they turn to the host.
  std::set<std::string> labels_;
  std::mutex tray_mutex_;
  TrayConfig tray_;
};

class WindowShell final : public Shell {
 public:
  Result<int> run(AppBuilder builder, AppContext context, std::vector<std::string> args) override {
    // The application lives on this stack frame for exactly one run, so the builder, context and
    // arguments are moved into it.
    HostedApp app(std::move(builder), std::move(context), std::move(args));
    return app.run();
  }
};

}  // namespace

std::unique_ptr<Shell> make_window_shell() {
  return std::make_unique<WindowShell>();
}

}  // namespace corvane::shell
