// The window host on Windows: one top-level Win32 window per application window, each hosting a
// Microsoft Edge WebView2 controller; a hidden window of the host receives posted tasks and the
// tray icon's messages (Shell_NotifyIconW). The interface is served on the virtual host
// http://corvane.localhost: every request to it goes through WebResourceRequested and is
// answered from the resolver on a worker thread (the request waits on a deferral), so nothing is
// unpacked to disk and no request to that host ever reaches the network.
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/window_host.h"
#include "wide_text.h"
#include "win32_error.h"
#include "window/web_resource.h"
#include "window/webview2.h"
#include "window/webview2_runtime.h"
#include "window/win32_window_host.h"

namespace corvane::platform {
namespace {

using namespace win32::webview2;
using win32::to_utf8_lossy;
using win32::to_wide;

// How long the host waits for the runtime to create its environment.
constexpr std::chrono::milliseconds kRuntimeStartWait{30000};
// Threads that answer the interface's requests.
constexpr std::size_t kAssetThreads = 2;
// Both messages lie in the WM_APP range, which Windows leaves to applications, so they cannot
// collide with system messages or with the registered TaskbarCreated message.
constexpr UINT kPostedTaskMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kTrayIconId = 1;
// The DPI at 100 % scaling; logical pixels become physical ones as value * dpi / 96.
constexpr int kBaseDpi = 96;

// Text that to_wide() cannot convert becomes an empty string, so callers need no error path for
// titles, tooltips or scripts.
std::wstring wide_or_empty(std::string_view text) {
  auto wide = to_wide(text);
  return wide ? std::move(*wide) : std::wstring();
}

// A string the runtime allocated with CoTaskMemAlloc, as UTF-8.
std::string take_co_string(LPWSTR text) {
  // Callers start with a null pointer and may ignore the getter's result: a call that set nothing
  // ends up here as an empty string. Ownership passes in, so the pointer must not be used
  // afterwards.
  if (text == nullptr) return {};
  std::string utf8 = to_utf8_lossy(text);
  CoTaskMemFree(text);
  return utf8;
}

Error hresult_error(std::string_view context, HRESULT result) {
  return win32::win32_error(static_cast<unsigned long>(result)).context(context);
}

Error unknown_window(std::string_view label) {
  return Error("window `" + std::string(label) + "` not found");
}

// An icon from raw RGBA pixels (rows top to bottom).
HICON icon_from_rgba(const HostIcon& icon) {
  // The buffer must match the dimensions exactly, since the copy below writes one DIB pixel for
  // each four bytes: a 2 x 2 icon needs 16 bytes. A mismatch gives no icon rather than an error.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof(header);
  header.bV5Width = icon.width;
  header.bV5Height = -icon.height;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color =
      CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // The masks above put blue in the lowest byte, so red and blue change places: the RGBA bytes 10,
  // 20, 30, 255 are stored as 30, 20, 10, 255.
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    out[i] = icon.rgba[i + 2];
    out[i + 1] = icon.rgba[i + 1];
    out[i + 2] = icon.rgba[i];
    out[i + 3] = icon.rgba[i + 3];
  }
  HBITMAP mask = CreateBitmap(icon.width, icon.height, 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON result = CreateIconIndirect(&info);
  // CreateIconIndirect copies both bitmaps, so they are released here whether or not the icon was
  // made.
  DeleteObject(mask);
  DeleteObject(color);
  return result;
}

// An icon from PNG bytes (the format icon resources carry since Windows Vista).
HICON icon_from_png(const std::string& png) {
  static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (png.size() < sizeof(kSignature) ||
      png.compare(0, sizeof(kSignature), reinterpret_cast<const char*>(kSignature), sizeof(kSignature)) !=
          0) {
    return nullptr;
  }
  // With zero width and height and no LR_DEFAULTSIZE, the icon keeps the size of the picture. The
  // caller owns the result and must call DestroyIcon.
  return CreateIconFromResourceEx(reinterpret_cast<PBYTE>(const_cast<char*>(png.data())),
                                  static_cast<DWORD>(png.size()), TRUE, 0x00030000, 0, 0, LR_DEFAULTCOLOR);
}

class Win32WindowHost;

// One open window and its web view. The window procedure reaches it through GWLP_USERDATA, so its
// address must stay fixed while the window points at it: the map holds it by unique_ptr, and both
// teardown paths clear that slot before destroying the window. The controller and view stay null
// until the runtime answers, and remain so without an environment.
struct HostedWindow {
  Win32WindowHost* host = nullptr;
  std::string label;
  HWND window = nullptr;
  ComPtr<ICoreWebView2Controller> controller;
  ComPtr<ICoreWebView2> view;
  int min_width = 0;  // logical pixels
  int min_height = 0;
  std::wstring start_address;
};

// Windows, tray and web view objects belong to the thread that constructs the host and carry no
// lock; the mutex guards just the task queue, through which other threads reach the loop with
// post(). start() must succeed before a window is opened, because it registers the window class.
// Then run() pumps messages until quit(), and close_all() takes everything down, at the latest
// from the destructor.
class Win32WindowHost final : public WindowHost {
 public:
  Win32WindowHost(WindowHostOptions options, bool com_initialised)
      : options_(std::move(options)), loop_thread_(GetCurrentThreadId()), com_initialised_(com_initialised) {}

  // The order matters: controllers go with close_all(), then the environment, then the apartment,
  // since COM objects must not be released after CoUninitialize. The host window outlives
  // close_all() because removing the tray icon names it. A host whose start() failed halfway is
  // also cleaned up here.
  ~Win32WindowHost() override {
    close_all();
    if (host_window_ != nullptr) DestroyWindow(host_window_);
    environment_.reset();
    if (com_initialised_) CoUninitialize();
  }

  // Without a runtime the windows have no web view (tests under wine).
  Status start(const win32::WebView2Runtime* runtime) {
    CORVANE_TRY_STATUS(register_classes());
    // Never shown, yet an ordinary top-level window rather than a message-only one, because
    // message-only windows do not receive broadcasts such as TaskbarCreated. Passing `this` lets
    // host_procedure store the host on WM_NCCREATE.
    host_window_ = CreateWindowExW(0, host_class_.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                   GetModuleHandleW(nullptr), this);
    if (host_window_ == nullptr) return win32::last_win32_error("the window shell's own window");
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    return runtime != nullptr ? create_environment(*runtime) : Status{};
  }

  // --- WindowHost ------------------------------------------------------------------------------

  Status open_window(const WebWindowOptions& config) override {
    if (windows_.count(config.label) != 0) return Error("window `" + config.label + "` already exists");
    auto entry = std::make_unique<HostedWindow>();
    entry->host = this;
    entry->label = config.label;
    entry->min_width = config.min_width;
    entry->min_height = config.min_height;
    // The path is appended as it stands, so it has to begin with a slash; an empty one means the
    // root document.
    entry->start_address =
        wide_or_empty(std::string(interface_origin()) + (config.path.empty() ? "/" : config.path));

    DWORD style = WS_OVERLAPPEDWINDOW;
    if (!config.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME | WS_MAXIMIZEBOX);
    const UINT dpi = GetDpiForSystem();
    // The configured size is the client area in logical pixels: a width of 800 at 144 DPI becomes
    // 1200. AdjustWindowRectExForDpi then grows the rectangle outwards by the frame, which makes
    // left and top negative, so the outer size is taken as a difference.
    RECT frame{0, 0, MulDiv(config.width, static_cast<int>(dpi), kBaseDpi),
               MulDiv(config.height, static_cast<int>(dpi), kBaseDpi)};
    AdjustWindowRectExForDpi(&frame, style, FALSE, 0, dpi);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    RECT work{};
    // A work area 1920 wide and a window 1200 wide give an offset of 360. The maximum with zero
    // keeps the top left corner of an oversized window on the work area. If the work area cannot
    // be read, Windows picks the position.
    if (config.center && SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0)) {
      x = work.left + std::max(0L, (work.right - work.left - width) / 2);
      y = work.top + std::max(0L, (work.bottom - work.top - height) / 2);
    }
    std::wstring title = wide_or_empty(config.title);
    // Messages reach window_procedure during this call, before the entry is in the map and before
    // its `window` is set. If creation fails, the unique_ptr frees the entry.
    HWND window = CreateWindowExW(0, window_class_.c_str(), title.c_str(), style, x, y, width, height,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), entry.get());
    if (window == nullptr)
      return win32::last_win32_error("window `" + config.label + "` could not be created");
    entry->window = window;
    if (window_icon_ != nullptr) {
      // WM_SETICON does not hand over the icon: the windows share this one handle, which the host
      // destroys after them in close_all().
      SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(window_icon_));
      SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(window_icon_));
    }
    HostedWindow* raw = entry.get();
    // Registered before the window is shown, because showing it can activate it and run the
    // focus_changed handler, which may ask for the window by its label.
    windows_.emplace(config.label, std::move(entry));
    if (config.visible) {
      ShowWindow(window, SW_SHOWNORMAL);
      UpdateWindow(window);
    }
    // The web view is created asynchronously, so success here means that the request was accepted,
    // not that a page has loaded.
    return create_web_view(raw);
  }

  Status show_window(std::string_view label) override {
    return on_window(label, [](HostedWindow& w) { ShowWindow(w.window, SW_SHOW); });
  }
  Status hide_window(std::string_view label) override {
    return on_window(label, [](HostedWindow& w) { ShowWindow(w.window, SW_HIDE); });
  }
  Status minimize_window(std::string_view label) override {
    return on_window(label, [](HostedWindow& w) { ShowWindow(w.window, SW_MINIMIZE); });
  }
  Status unminimize_window(std::string_view label) override {
    return on_window(label, [](HostedWindow& w) {
      // SW_RESTORE would also shrink a maximized window to its normal size, so it is sent just to
      // minimized ones.
      if (IsIconic(w.window)) ShowWindow(w.window, SW_RESTORE);
    });
  }
  Status focus_window(std::string_view label) override {
    return on_window(label, [](HostedWindow& w) {
      // A hidden or minimized window has to be shown and restored before it is brought forward;
      // MoveFocus then puts the keyboard into the page instead of leaving it on the frame.
      if (!IsWindowVisible(w.window)) ShowWindow(w.window, SW_SHOW);
      if (IsIconic(w.window)) ShowWindow(w.window, SW_RESTORE);
      SetForegroundWindow(w.window);
      if (w.controller) w.controller->MoveFocus(kMoveFocusProgrammatic);
    });
  }

  Result<HostWindowState> window_state(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return unknown_window(label);
    HWND window = it->second->window;
    // IsWindowVisible stays true for a minimized window, so visible and minimized can both be set.
    return HostWindowState{IsWindowVisible(window) != FALSE, IsIconic(window) != FALSE,
                           GetForegroundWindow() == window};
  }

  void post_message(std::string_view label, const std::string& text) override {
    auto it = windows_.find(std::string(label));
    // Messages are not queued: text sent to an unknown label, or before the view has been set up,
    // is dropped without an error.
    if (it == windows_.end() || !it->second->view) return;
    std::wstring wide = wide_or_empty(text);
    it->second->view->PostWebMessageAsString(wide.c_str());
  }

  Status create_tray(const HostTrayOptions& config) override {
    // A non-null tray_icon_ is the mark that the tray exists, here and when the taskbar is
    // restarted.
    if (tray_icon_ != nullptr) return Error("the tray icon already exists");
    if (config.icon_png.empty()) return Error("tray icon picture is empty");
    HICON icon = icon_from_png(config.icon_png);
    if (icon == nullptr) return Error("tray icon picture is not a PNG image");
    // add_tray_icon() reads both members, so they are set before the call.
    tray_icon_ = icon;
    tray_ = config;
    if (!add_tray_icon()) {
      // The error is taken before DestroyIcon, which could overwrite the thread's last error.
      // Resetting the handle lets a later call try again.
      Error failure = win32::last_win32_error("tray icon could not be created");
      DestroyIcon(tray_icon_);
      tray_icon_ = nullptr;
      return failure;
    }
    return {};
  }

  void run() override {
    MSG message;
    // GetMessageW gives 0 for WM_QUIT and -1 on failure; the comparison ends the loop for both.
    // Posted tasks run from DispatchMessageW by way of host_procedure.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void close_all() override {
    // Requests still being read finish; their answers are handed over (or dropped with their
    // windows) below.
    asset_pool_.join();
    // Once the pool has been joined, its answers are in the queue. They are run directly because
    // the message loop may already have ended, which completes the deferrals and releases their
    // COM references on this thread while the web views still exist.
    run_posted_tasks();
    // The map is emptied first, so a handler or late controller callback during the teardown finds
    // no window by label. It also makes a second call harmless, as when the destructor follows an
    // explicit close_all(). The `closed` handler is not called for windows taken down here.
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, entry] : windows) {
      if (entry->controller) entry->controller->Close();
      entry->view.reset();
      entry->controller.reset();
      if (entry->window != nullptr) {
        // DestroyWindow sends messages to the window before it returns; with the slot cleared they
        // go to DefWindowProcW instead of to an entry being torn down.
        SetWindowLongPtrW(entry->window, GWLP_USERDATA, 0);
        DestroyWindow(entry->window);
      }
    }
    if (tray_icon_ != nullptr) {
      NOTIFYICONDATAW data = tray_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
      DestroyIcon(tray_icon_);
      tray_icon_ = nullptr;
    }
    if (window_icon_ != nullptr) {
      DestroyIcon(window_icon_);
      window_icon_ = nullptr;
    }
  }

  void post(std::function<void()> task) override {
    {
      // The lock covers just the push, and the wake-up follows it, so the task is in the queue
      // when the message is handled. One wake-up drains the whole queue; later ones may find it
      // empty.
      std::lock_guard lock(tasks_mutex_);
      tasks_.push_back(std::move(task));
    }
    // Always later, also on the loop thread: a task never runs inside its poster's call. A lost
    // wake-up (a full queue) is made up by the next one.
    PostMessageW(host_window_, kPostedTaskMessage, 0, 0);
  }

  void quit() override {
    // PostQuitMessage acts on the calling thread's queue, so it has to run as a task on the loop
    // thread. Tasks queued earlier run before it.
    post([] { PostQuitMessage(0); });
  }

  bool on_loop_thread() const override { return GetCurrentThreadId() == loop_thread_; }

  // Takes ownership of the icon; null leaves windows with the system's default. It has to be set
  // before windows open, because open_window() is where they receive it.
  void set_window_icon(HICON icon) { window_icon_ = icon; }

 private:
  Status register_classes() {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // Registering a class that exists is accepted below, so a second host with the same identifier
    // can share it. That works because both procedures are static and find their object through
    // the window, not the class.
    auto suffix = wide_or_empty(options_.identifier.empty() ? "app" : options_.identifier);
    host_class_ = L"CorvaneHost." + suffix;
    window_class_ = L"CorvaneWindow." + suffix;
    WNDCLASSEXW host_class{};
    host_class.cbSize = sizeof(host_class);
    host_class.lpfnWndProc = &Win32WindowHost::host_procedure;
    host_class.hInstance = instance;
    host_class.lpszClassName = host_class_.c_str();
    if (RegisterClassExW(&host_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return win32::last_win32_error("window class");
    }
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Win32WindowHost::window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = window_class_.c_str();
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return win32::last_win32_error("window class");
    }
    return {};
  }

  // Creates the runtime's environment through its library's export and waits for it, pumping
  // this thread's messages (the runtime answers through them), at most kRuntimeStartWait.
  Status create_environment(const win32::WebView2Runtime& runtime) {
    // The altered search path makes Windows look for the library's own dependencies in its folder
    // first, which needs an absolute path.
    HMODULE library = LoadLibraryExW(runtime.client_library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) {
      return win32::last_win32_error("the Microsoft Edge WebView2 runtime " + runtime.version +
                                     " could not be loaded");
    }
    auto entry = reinterpret_cast<CreateEnvironmentEntry>(
        reinterpret_cast<void*>(GetProcAddress(library, kCreateEnvironmentExport)));
    if (entry == nullptr) {
      return win32::last_win32_error("the Microsoft Edge WebView2 runtime " + runtime.version +
                                     " has no environment entry");
    }
    // The library stays loaded for the life of the process: the environment lives in it.
    std::filesystem::path data = web_view_data_dir(options_.identifier);
    // The result is not read because a folder that already exists is reported as an error code
    // too.
    SHCreateDirectoryExW(nullptr, data.c_str(), nullptr);

    struct Outcome {
      bool done = false;
      HRESULT result = E_FAIL;
      ComPtr<ICoreWebView2Environment> environment;
    };
    // Shared with the handler because the runtime may still answer after this method has given up
    // at the deadline; the handler then writes into its own live copy, not into a dead stack
    // frame.
    auto outcome = std::make_shared<Outcome>();
    auto handler =
        Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                ICoreWebView2Environment*>::make(kIidEnvironmentCompletedHandler,
                                                 [outcome](HRESULT result,
                                                           ICoreWebView2Environment* created) {
                                                   outcome->done = true;
                                                   outcome->result = result;
                                                   // The runtime lends the pointer just for the
                                                   // duration of the callback, while the environment
                                                   // has to last as long as the host.
                                                   outcome->environment =
                                                       ComPtr<ICoreWebView2Environment>::share(created);
                                                   return S_OK;
                                                 });
    const std::string context = "the Microsoft Edge WebView2 runtime " + runtime.version + " could not start";
    HRESULT started = entry(true, 0, data.c_str(), nullptr, handler.get());
    // Starting can fail in two places: here at once, or later through the result given to the
    // handler.
    if (FAILED(started)) return hresult_error(context, started);
    // A fixed point in time, so that messages waking the loop do not restart the wait: after 12
    // seconds of traffic 18000 ms are left.
    const auto deadline = std::chrono::steady_clock::now() + kRuntimeStartWait;
    while (!outcome->done) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return Error(context + ": no answer within " + std::to_string(kRuntimeStartWait.count() / 1000) +
                     " s");
      }
      // MWMO_INPUTAVAILABLE also returns for input that is already in the queue but was seen
      // before; without it such a message could leave the wait asleep.
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
      MSG message;
      // `done` is tested between messages, so pumping stops once the answer is in and the
      // remaining messages are left for run().
      while (!outcome->done && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (message.message == WM_QUIT) {
          // Not ours to take: the loop that runs later must see it.
          PostQuitMessage(static_cast<int>(message.wParam));
          break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    if (FAILED(outcome->result) || !outcome->environment) {
      // A success code with no environment would read as no error, so E_POINTER stands in for it.
      return hresult_error(context, FAILED(outcome->result) ? outcome->result : E_POINTER);
    }
    environment_ = std::move(outcome->environment);
    return {};
  }

  Status create_web_view(HostedWindow* entry) {
    // Without an environment the window simply has no web view, and that counts as success.
    if (!environment_) return {};
    // The callback carries the label instead of the entry pointer, since the window may be closed
    // and its entry freed before the runtime answers; the lookup then finds nothing.
    std::string label = entry->label;
    auto handler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                           ICoreWebView2Controller*>::make(kIidControllerCompletedHandler,
                                                           [this, label](HRESULT result,
                                                                         ICoreWebView2Controller* created) {
                                                             auto it = windows_.find(label);
                                                             if (it == windows_.end() || FAILED(result) ||
                                                                 created == nullptr)
                                                               return S_OK;  // closed meanwhile, or no view
                                                             set_up_web_view(*it->second, created);
                                                             return S_OK;
                                                           });
    HRESULT started = environment_->CreateCoreWebView2Controller(entry->window, handler.get());
    if (FAILED(started))
      return hresult_error("the web view of window `" + label + "` could not be created", started);
    return {};
  }

  void set_up_web_view(HostedWindow& entry, ICoreWebView2Controller* created) {
    entry.controller = ComPtr<ICoreWebView2Controller>::share(created);
    if (FAILED(created->get_CoreWebView2(entry.view.put())) || !entry.view) return;
    ICoreWebView2* view = entry.view.get();
    ComPtr<ICoreWebView2Settings> settings;
    // The settings and the request filter have to be in place before Navigate() at the end: these
    // settings take effect at a navigation, and the first document is itself a request that the
    // filter must catch.
    if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
      settings->put_IsWebMessageEnabled(TRUE);
      settings->put_IsZoomControlEnabled(FALSE);
      settings->put_AreHostObjectsAllowed(FALSE);
    }
    for (const auto& script : options_.page_scripts) {
      std::wstring wide = wide_or_empty(script);
      auto done =
          Handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>::make(
              kIidAddScriptCompletedHandler, {});
      view->AddScriptToExecuteOnDocumentCreated(wide.c_str(), done.get());
    }
    // The event handlers outlive this call and keep a copy of the label, not a reference to the
    // entry, which is freed when the window closes.
    const std::string label = entry.label;
    // One token is reused by the subscriptions below because they are not removed singly; they
    // last until the view is closed.
    EventToken token;
    view->add_WebMessageReceived(
        Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                ICoreWebView2WebMessageReceivedEventArgs*>::make(kIidWebMessageReceivedEventHandler,
                                                                 [this, label](
                                                                     ICoreWebView2*,
                                                                     ICoreWebView2WebMessageReceivedEventArgs*
                                                                         args) {
                                                                   on_web_message(label, args);
                                                                   return S_OK;
                                                                 })
            .get(),
        &token);
    std::wstring filter = wide_or_empty(std::string(interface_origin()) + "/*");
    // WebResourceRequested is raised just for addresses that match a filter, so requests to other
    // origins do not come to on_web_resource().
    view->AddWebResourceRequestedFilter(filter.c_str(), kWebResourceContextAll);
    view->add_WebResourceRequested(
        Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                ICoreWebView2WebResourceRequestedEventArgs*>::
            make(kIidWebResourceRequestedEventHandler,
                 [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                   on_web_resource(args);
                   return S_OK;
                 })
                .get(),
        &token);
    view->add_NavigationStarting(
        Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                ICoreWebView2NavigationStartingEventArgs*>::make(kIidNavigationStartingEventHandler,
                                                                 [this, label](
                                                                     ICoreWebView2*,
                                                                     ICoreWebView2NavigationStartingEventArgs*
                                                                         args) {
                                                                   LPWSTR uri = nullptr;
                                                                   args->get_Uri(&uri);
                                                                   page_load(label, HostPageLoad::started,
                                                                             take_co_string(uri));
                                                                   return S_OK;
                                                                 })
            .get(),
        &token);
    // `finished` means that the navigation ended, not that it succeeded: the event is raised for
    // failures too and its arguments are not read. The address is the view's current one, so after
    // a redirect it can differ from the one reported as started.
    view->add_NavigationCompleted(
        Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                ICoreWebView2NavigationCompletedEventArgs*>::
            make(kIidNavigationCompletedEventHandler,
                 [this, label](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs*) {
                   LPWSTR uri = nullptr;
                   sender->get_Source(&uri);
                   page_load(label, HostPageLoad::finished, take_co_string(uri));
                   return S_OK;
                 })
                .get(),
        &token);
    // resize_view() ignored any WM_SIZE that came before the controller existed, so the current
    // client size is applied now.
    resize_view(entry);
    entry.controller->put_IsVisible(TRUE);
    view->Navigate(entry.start_address.c_str());
  }

  void page_load(const std::string& label, HostPageLoad stage, const std::string& url) {
    if (options_.handlers.page_load) options_.handlers.page_load(label, stage, url);
  }

  // Only the interface's own document reaches the handler; WebMessageReceived comes from the
  // top-level document, whose address is the message's source.
  void on_web_message(const std::string& label, ICoreWebView2WebMessageReceivedEventArgs* args) {
    LPWSTR source = nullptr;
    if (FAILED(args->get_Source(&source))) return;
    // The origin is checked before the text is fetched, so a message from a foreign page is
    // dropped without its contents being read.
    if (!is_same_origin(take_co_string(source), interface_origin())) return;
    LPWSTR text = nullptr;
    if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) return;  // not a string
    if (options_.handlers.message) options_.handlers.message(label, take_co_string(text));
  }

  void on_web_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    LPWSTR uri = nullptr;
    if (FAILED(request->get_Uri(&uri))) return;
    std::wstring address = uri != nullptr ? uri : L"";
    CoTaskMemFree(uri);
    // An address that yields no path is answered as the root document.
    std::string path = win32::web_request_path(address).value_or(std::string("/"));
    ComPtr<ICoreWebView2Deferral> deferral;
    // Without a deferral the runtime would go on with the request as soon as the handler returns,
    // before the pool has an answer.
    if (FAILED(args->GetDeferral(deferral.put())) || !deferral) return;
    auto held = ComPtr<ICoreWebView2WebResourceRequestedEventArgs>::share(args);
    // The answer is read on the pool and handed to the web view on the loop thread. The web
    // view's objects belong to the loop thread: the pool only moves them on, never adding or
    // releasing a reference there.
    boost::asio::post(asset_pool_, [this, path = std::move(path), held = std::move(held),
                                    deferral = std::move(deferral)]() mutable {
      WebResponse response;
      // Runs on a pool thread, and with two threads possibly twice at once, so the resolve handler
      // must tolerate concurrent calls and must not touch windows. Without a handler the default
      // response is used.
      if (options_.handlers.resolve) response = options_.handlers.resolve(path);
      // post() stores a std::function, which needs a copyable closure; the shared pointer provides
      // that whatever the prepared response holds.
      auto prepared = std::make_shared<win32::PreparedWebResponse>();
      auto made = win32::prepare_web_response(response);
      *prepared = made ? std::move(*made) : win32::internal_error_response();
      post([this, prepared, held = std::move(held), deferral = std::move(deferral)] {
        ComPtr<ICoreWebView2WebResourceResponse> answer;
        if (environment_ && SUCCEEDED(environment_->CreateWebResourceResponse(
                                prepared->body.get(), prepared->status, prepared->reason.c_str(),
                                prepared->headers.c_str(), answer.put()))) {
          held->put_Response(answer.get());
        }
        // Reached even when no response could be created, because a deferral that is never
        // completed would keep the request waiting.
        deferral->Complete();
      });
    });
  }

  void resize_view(HostedWindow& entry) {
    // WM_SIZE arrives already while the window is being created, long before the controller does.
    if (!entry.controller) return;
    RECT bounds{};
    GetClientRect(entry.window, &bounds);
    entry.controller->put_Bounds(bounds);
  }

  // `op` is a plain function pointer, so the lambdas passed in cannot capture anything and work
  // from the entry alone.
  Status on_window(std::string_view label, void (*op)(HostedWindow&)) {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return unknown_window(label);
    op(*it->second);
    return {};
  }

  void run_posted_tasks() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      // The queue is swapped out under the lock and run without it, so a task may call post()
      // without deadlock. If A and B are queued and A posts C, this round runs A and B, and C
      // waits for its own wake-up.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }

  // The window and the id together identify the icon to the shell, so adding and deleting must
  // both start from these values.
  NOTIFYICONDATAW tray_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = host_window_;
    data.uID = kTrayIconId;
    return data;
  }

  bool add_tray_icon() {
    NOTIFYICONDATAW data = tray_data();
    // NIF_SHOWTIP is needed because the version set below otherwise suppresses the standard
    // tooltip.
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = tray_icon_;
    std::wstring tip = wide_or_empty(tray_.tooltip);
    // _TRUNCATE cuts a tooltip that is too long for szTip; without it the overflow would be
    // treated as an invalid parameter.
    wcsncpy_s(data.szTip, tip.c_str(), _TRUNCATE);
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    // Has to follow each NIM_ADD, including the one after a taskbar restart. Version 4 puts the
    // event in the low word of lparam, where host_procedure reads it, and sends WM_CONTEXTMENU.
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
    return true;
  }

  void show_tray_menu() {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (std::size_t i = 0; i < tray_.menu.size(); ++i) {
      const auto& [id, text] = tray_.menu[i];
      if (id.empty()) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        std::wstring wide = wide_or_empty(text);
        // Ids start at 1 because TrackPopupMenuEx returns 0 when nothing was chosen. With the
        // items open, separator, quit the ids are 1, none and 3; choosing quit returns 3 and leads
        // back to menu[2].
        AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(i + 1), wide.c_str());
      }
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    // The menu closes when the person clicks elsewhere only while our window is in front.
    SetForegroundWindow(host_window_);
    // TPM_RETURNCMD makes the call block and return the id instead of sending WM_COMMAND. It runs
    // its own message loop meanwhile, so posted tasks can still run while the menu is open.
    UINT chosen = static_cast<UINT>(TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON,
                                                     cursor.x, cursor.y, host_window_, nullptr));
    // The harmless message forces a task switch to this window, the usual companion of
    // SetForegroundWindow here; without it the next menu may close as soon as it opens.
    PostMessageW(host_window_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen >= 1 && chosen <= tray_.menu.size() && options_.handlers.tray_menu) {
      options_.handlers.tray_menu(tray_.menu[chosen - 1].first);
    }
  }

  void on_tray_message(UINT event) {
    auto report = [this](TrayClick click, TrayButton button) {
      if (options_.handlers.tray_icon) options_.handlers.tray_icon(click, button);
    };
    switch (event) {
      case WM_LBUTTONUP:
        // The click is reported before the menu opens, since show_tray_menu() blocks until the
        // menu is closed.
        report(TrayClick::single, TrayButton::left);
        if (tray_.menu_on_left_click) show_tray_menu();
        break;
      // The button-up messages around a double click still arrive, so the handler also sees single
      // clicks for it.
      case WM_LBUTTONDBLCLK:
        report(TrayClick::double_click, TrayButton::left);
        break;
      // Only reports the click: the shell sends WM_CONTEXTMENU for a right click as well, and
      // opening the menu here would show it twice.
      case WM_RBUTTONUP:
        report(TrayClick::single, TrayButton::right);
        break;
      case WM_MBUTTONUP:
        report(TrayClick::single, TrayButton::middle);
        break;
      case WM_CONTEXTMENU:
        show_tray_menu();
        break;
      default:
        break;
    }
  }

  static LRESULT CALLBACK host_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      // WM_NCCREATE carries the pointer given to CreateWindowExW. Messages before it find a null
      // slot and fall through to DefWindowProcW.
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32WindowHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr) {
      if (message == kPostedTaskMessage) {
        self->run_posted_tasks();
        return 0;
      }
      if (message == kTrayMessage) {
        self->on_tray_message(LOWORD(lparam));
        return 0;
      }
      // If registering the message failed, taskbar_created_ is 0, which equals WM_NULL, the very
      // message show_tray_menu() posts to this window; hence the test against zero.
      if (message == self->taskbar_created_ && self->taskbar_created_ != 0 && self->tray_icon_ != nullptr) {
        // The taskbar was started again (explorer restarted): the icon must be added again.
        self->add_tray_icon();
        return 0;
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* entry = reinterpret_cast<HostedWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Null before WM_NCCREATE, since WM_GETMINMAXINFO comes earlier, and again after teardown has
    // cleared the slot.
    if (entry == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    Win32WindowHost* self = entry->host;
    const auto& handlers = self->options_.handlers;
    switch (message) {
      case WM_SIZE:
        // A minimized window has no client area worth applying, so the view keeps its last bounds.
        if (wparam != SIZE_MINIMIZED) self->resize_view(*entry);
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        const int dpi = static_cast<int>(GetDpiForWindow(window));
        // The minimum is a client size in logical pixels: 400 at 144 DPI gives 600, plus the frame
        // for the window's actual style. A dimension of zero leaves the system's own limit in
        // place.
        RECT frame{0, 0, MulDiv(entry->min_width, dpi, kBaseDpi), MulDiv(entry->min_height, dpi, kBaseDpi)};
        AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE, 0,
                                 static_cast<UINT>(dpi));
        if (entry->min_width > 0) info->ptMinTrackSize.x = frame.right - frame.left;
        if (entry->min_height > 0) info->ptMinTrackSize.y = frame.bottom - frame.top;
        return 0;
      }
      case WM_DPICHANGED: {
        auto* suggested = reinterpret_cast<RECT*>(lparam);
        // The suggested rectangle keeps the window's logical size on the new monitor. The
        // resulting WM_SIZE resizes the web view, so nothing more is needed here.
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_ACTIVATE: {
        // The high word of wparam holds the minimized state, so just the low word is compared.
        const bool active = LOWORD(wparam) != WA_INACTIVE;
        if (active && entry->controller) entry->controller->MoveFocus(kMoveFocusProgrammatic);
        if (handlers.focus_changed) handlers.focus_changed(entry->label, active);
        return 0;
      }
      case WM_CLOSE: {
        // A handler that returns true keeps the window open; without a handler the close goes
        // ahead.
        if (handlers.close_requested && handlers.close_requested(entry->label)) return 0;
        // The close goes ahead: the window and its web view go.
        std::string label = entry->label;
        auto it = self->windows_.find(label);
        if (it != self->windows_.end()) {
          // Erased from the map first and held by `owned` until the block ends, so the entry
          // survives Close() and DestroyWindow(). After the block `entry` is dangling, which is
          // why the label was copied.
          auto owned = std::move(it->second);
          self->windows_.erase(it);
          if (owned->controller) owned->controller->Close();
          SetWindowLongPtrW(window, GWLP_USERDATA, 0);
          DestroyWindow(window);
        }
        // Called once the window is gone from the map, so the handler may open a new window under
        // the same label. Closing the last window does not end the loop; that takes a call to
        // quit().
        if (handlers.closed) handlers.closed(label);
        return 0;
      }
      default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
  }

  // Pool threads read the resolve handler from here without a lock, so the options must not change
  // after construction.
  WindowHostOptions options_;
  DWORD loop_thread_;
  bool com_initialised_;
  std::wstring host_class_;
  std::wstring window_class_;
  HWND host_window_ = nullptr;
  UINT taskbar_created_ = 0;
  ComPtr<ICoreWebView2Environment> environment_;
  std::map<std::string, std::unique_ptr<HostedWindow>> windows_;
  HICON window_icon_ = nullptr;
  HICON tray_icon_ = nullptr;
  HostTrayOptions tray_;
  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;
  // Declared last and so destroyed first, before the queue, mutex and options that its work uses.
  boost::asio::thread_pool asset_pool_{kAssetThreads};
};

// `runtime` null: windows without web views.
Result<std::unique_ptr<WindowHost>> create_host(WindowHostOptions options,
                                                const win32::WebView2Runtime* runtime) {
  // Web views live in a single-threaded apartment: this thread's.
  HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE, for a thread that is already in such an apartment, passes as success and also has to
  // be balanced, so the host is told to call CoUninitialize. A thread already set up as
  // multithreaded fails here.
  if (FAILED(initialised))
    return hresult_error("the window shell's thread cannot host web views", initialised);
  // Must come before the first window is created, because the process's DPI awareness cannot
  // change after that. The sizes computed in open_window() rely on it.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Built before the options are moved into the host. A null icon is accepted.
  HICON icon = icon_from_rgba(options.window_icon);
  // From here the host owns the apartment and the icon.
  auto host = std::make_unique<Win32WindowHost>(std::move(options), true);
  host->set_window_icon(icon);
  // If this fails, the host's destructor undoes what was done so far, including the apartment and
  // the icon.
  CORVANE_TRY_STATUS(host->start(runtime));
  return std::unique_ptr<WindowHost>(std::move(host));
}

}  // namespace

Result<std::unique_ptr<WindowHost>> WindowHost::create(WindowHostOptions options) {
  // The search comes first, so a machine without a runtime gets its error before COM or any window
  // is touched.
  auto runtime = win32::find_webview2_runtime();
  if (!runtime) return std::move(runtime).error();
  // The pointer is used just while start() runs and is not stored, so a local runtime is enough.
  return create_host(std::move(options), &*runtime);
}

namespace win32 {
Result<std::unique_ptr<WindowHost>> create_window_host_without_web_view(WindowHostOptions options) {
  return create_host(std::move(options), nullptr);
}
Result<std::unique_ptr<WindowHost>> create_window_host_on_runtime(WindowHostOptions options,
                                                                  const WebView2Runtime& runtime) {
  return create_host(std::move(options), &runtime);
}
}  // namespace win32

}  // namespace corvane::platform
