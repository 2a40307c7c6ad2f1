// The window host on Windows as far as it shows without the WebView2 runtime (which wine does not
// have): finding the runtime as its loader does and the start's failure, the Win32 windows and
// their operations, closing, the loop's posted tasks, the tray icon, and the answers to the web
// view's requests made by the code its request handler runs.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/random.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/wine.h"
#include "platform/window_host.h"
#include "window/web_resource.h"
#include "window/webview2_runtime.h"
#include "window/win32_window_host.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using win32::find_webview2_runtime;

// A 16 x 16 PNG picture.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10\x08\x06"
    "\x00\x00\x00\x1f\xf3\xff\x61\x00\x00\x00\x19\x49\x44\x41\x54\x78\x9c\x63\x50\x48\x38\xf0\x9f\x12\xcc\x30"
    "\x6a\xc0\xa8\x01\xa3\x06\x0c\x17\x03\x00\xc1\xe2\x3f\x1f\x40\xee\x77\x5f\x00\x00\x00\x00\x49\x45\x4e\x44"
    "\xae\x42\x60\x82",
    82);

// The fake runtime library is looked for relative to the test program itself, so the working
// directory of the run does not matter.
fs::path test_program_folder() {
  wchar_t path[MAX_PATH];
  // On success the length leaves out the terminating null, so the string below takes exactly that
  // many characters.
  DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(std::wstring(path, length)).parent_path();
}

// A folder of the test's own, removed afterwards.
class ScratchFolder {
 public:
  // The random suffix keeps runs that share the temporary folder apart.
  ScratchFolder() : path_(fs::temp_directory_path() / ("corvane-window-test-" + random_hex(6))) {
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    // With an error code `remove_all` reports failure instead of throwing, which matters in a
    // destructor: a file still in use leaves the folder behind but does not end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runtime registrations under a key of the test's own (never the runtime's real one).
class Win32WebView2RuntimeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Both hives are cleared whatever the test recorded; results are ignored because a test may
    // have written to one of them or to neither.
    RegDeleteTreeW(HKEY_CURRENT_USER, root_.c_str());
    HKEY software = nullptr;
    // RegDeleteTreeW takes no view flag, so the 32-bit view is chosen by opening its Software key
    // first. Without KEY_WOW64_32KEY the deletion would look in the 64-bit view and leave the keys
    // of `record` behind.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &software) ==
        ERROR_SUCCESS) {
      // `root_` starts with "Software\", which is 9 characters, and the handle already stands at
      // Software, so that part is cut off.
      RegDeleteTreeW(software, root_.substr(9).c_str());
      RegCloseKey(software);
    }
  }

  // Records `folder` as the runtime's folder under `root` (HKLM: its 32-bit view, as the runtime's
  // installer writes it).
  void record(HKEY root, const fs::path& folder) {
    HKEY key = nullptr;
    REGSAM access = KEY_WRITE | (root == HKEY_LOCAL_MACHINE ? KEY_WOW64_32KEY : 0);
    // RegCreateKeyExW creates the missing keys on the way and opens the key if it exists, so a
    // second `record` under the same root replaces the value of the first.
    ASSERT_EQ(RegCreateKeyExW(root, key_.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::wstring value = folder.wstring();
    // The size is in bytes and includes the terminating null: a path of 10 characters is stored as
    // 22 bytes.
    ASSERT_EQ(RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // A runtime folder of that version, with the fake runtime library or without one.
  fs::path runtime_folder(std::string_view version, bool with_library = true) {
    // The version is carried by the folder's name alone; no file inside states it. That lets a
    // test make up any version, or a name that is none.
    fs::path folder = scratch_.path() / "Application" / std::string(version);
    fs::create_directories(folder / "EBWebView" / "x64");
    if (with_library) {
      fs::copy_file(test_program_folder() / "fake-webview2" / "EmbeddedBrowserWebView.dll",
                    folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    }
    return folder;
  }

  // `key_` is built from `root_`, and members are initialized in the order of declaration, so
  // `root_` must stay first. TearDown deletes from `root_` down and so takes `key_` with it.
  const std::wstring root_ =
      L"Software\\CorvaneTests\\" + std::wstring(L"runtime-") + fs::path(random_hex(6)).wstring();
  const std::wstring key_ = root_ + L"\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  ScratchFolder scratch_;
};

TEST(Win32WebView2RuntimeVersion, OnlyFourNumbersAreAVersion) {
  using Version = std::array<unsigned, 4>;
  EXPECT_EQ(win32::parse_webview2_version(L"120.0.2210.91"), (Version{120, 0, 2210, 91}));
  EXPECT_EQ(win32::parse_webview2_version(L"86.0.616.0"), (Version{86, 0, 616, 0}));
  // These fail by too few or too many parts, an empty part in the middle or at the end, text
  // before or after the numbers, and a last number (99999999999) that does not fit in 32 bits.
  for (std::wstring_view bad :
       {L"", L"120", L"120.0.2210", L"120.0.2210.91.1", L"120..2210.91", L"120.0.2210.", L"v120.0.2210.91",
        L"120.0.2210.91 beta", L"1.2.3.99999999999"}) {
    EXPECT_EQ(win32::parse_webview2_version(bad), std::nullopt);
  }
}

TEST_F(Win32WebView2RuntimeTest, TheRuntimeIsWhereItsUpdateClientRecordedIt) {
  // Passing the test's own key keeps a runtime that is really installed out of the result; nothing
  // is recorded under it yet.
  auto none = find_webview2_runtime(key_.c_str());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "the Microsoft Edge WebView2 runtime is not installed");
  // 2 is ERROR_FILE_NOT_FOUND, so a missing runtime looks like a missing file to callers that
  // check the code.
  EXPECT_EQ(none.error().os_code(), 2);

  // A machine-wide runtime, recorded in the 32-bit view of HKLM.
  fs::path machine = runtime_folder("120.0.2210.91");
  record(HKEY_LOCAL_MACHINE, machine);
  auto found = find_webview2_runtime(key_.c_str());
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->version, "120.0.2210.91");
  EXPECT_EQ(found->client_library, machine / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");

  // A per-user runtime comes first, unless it cannot be used.
  fs::path user = runtime_folder("121.0.2277.83");
  // The machine-wide record stays in place, so from here on both exist and the result shows which
  // one is preferred.
  record(HKEY_CURRENT_USER, user);
  EXPECT_EQ(find_webview2_runtime(key_.c_str()).value().version, "121.0.2277.83");
  // The first has a well-formed version and its library, so only the number itself can rule it
  // out; the second's name is no version; the third has no library.
  for (const fs::path& unusable : {runtime_folder("85.0.564.70"), runtime_folder("stable"),
                                   runtime_folder("122.0.2365.59", /*with_library=*/false)}) {
    // Each pass overwrites the user's record, and the search must go on to the machine-wide
    // runtime rather than fail at the first unusable entry.
    record(HKEY_CURRENT_USER, unusable);
    EXPECT_EQ(find_webview2_runtime(key_.c_str()).value().version, "120.0.2210.91") << unusable.string();
  }
}

TEST_F(Win32WebView2RuntimeTest, AStartTheRuntimeRefusesIsTheHostsFailure) {
  fs::path folder = runtime_folder("120.0.2210.91");
  record(HKEY_CURRENT_USER, folder);
  auto runtime = find_webview2_runtime(key_.c_str());
  ASSERT_TRUE(runtime.ok()) << runtime.error().message();
  testing::ScopedEnv env;
  const fs::path record_file = scratch_.path() / "entry.txt";
  // Both variables are set before the host is created because the library is loaded and called
  // during that creation. The recorded line is then the only trace of the arguments it was given.
  env.set("CORVANE_FAKE_WEBVIEW2_RECORD", record_file.string());
  env.set("CORVANE_FAKE_WEBVIEW2_ANSWER", "80070005");

  WindowHostOptions options;
  options.identifier = "com.corvane.test-" + random_hex(4);
  auto host = win32::create_window_host_on_runtime(options, *runtime);
  ASSERT_FALSE(host.ok());
  EXPECT_TRUE(host.error().message().starts_with(
      "the Microsoft Edge WebView2 runtime 120.0.2210.91 could not start: "))
      << host.error().message();

  // The library was called as the loader calls it: check for a running browser, the installed
  // runtime's kind, no options, and the profile beside the application's data.
  std::ifstream in(record_file);
  // Only the start and the end of the line are compared, since the folder between them depends on
  // the machine and the user. The end shows that the profile folder is kept apart by the
  // application's identifier.
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.starts_with("check=1 kind=0 options=null data=")) << line;
  EXPECT_TRUE(line.ends_with("\\" + options.identifier + "\\EBWebView")) << line;
}

TEST(Win32WindowHostTest, WithoutTheRuntimeTheHostSaysItIsNotInstalled) {
  // This test uses the default key, that is, the machine's real registrations, so it means
  // something only where no runtime is found.
  if (find_webview2_runtime().ok()) GTEST_SKIP() << "a WebView2 runtime is installed on this machine";
  auto host = WindowHost::create(WindowHostOptions{});
  ASSERT_FALSE(host.ok());
  EXPECT_EQ(host.error().message(), "the Microsoft Edge WebView2 runtime is not installed");
}

// The handlers write what the host reports into the fixture's vectors, and `keep_open_` is the
// answer to a close request. Tests drive the windows with real messages and then compare the
// vectors. The host is made without a web view, so no runtime is needed.
class Win32WindowHostWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The identifier becomes part of the window class names, so a random one keeps `find` from
    // picking up a window of another run.
    options_.identifier = "com.corvane.test-" + random_hex(4);
    // The picture has four bytes for each of its 16 x 16 pixels, 1024 in all.
    options_.window_icon = HostIcon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0x80)};
    auto& h = options_.handlers;
    // Returning true keeps the window; returning false lets the close go through, after which
    // `closed` is reported.
    h.close_requested = [this](const std::string& label) {
      close_requests_.push_back(label);
      return keep_open_;
    };
    h.closed = [this](const std::string& label) { closed_.push_back(label); };
    h.focus_changed = [this](const std::string& label, bool focused) {
      focus_.push_back(label + (focused ? "+" : "-"));
    };
    h.tray_icon = [this](TrayClick click, TrayButton button) { tray_clicks_.emplace_back(click, button); };
    auto host = win32::create_window_host_without_web_view(options_);
    ASSERT_TRUE(host.ok()) << host.error().message();
    host_ = std::move(*host);
  }
  void TearDown() override {
    // `host_` is empty if SetUp failed. The vectors are declared after `host_` and so are
    // destroyed before it; closing the windows here lets the handlers still write to live vectors.
    if (host_) host_->close_all();
  }

  HWND find(std::wstring_view class_prefix, const wchar_t* title) const {
    // The class name is the prefix followed by the identifier. The title must match exactly, and
    // an empty one finds a window without a title.
    std::wstring name = std::wstring(class_prefix) + fs::path(options_.identifier).wstring();
    return FindWindowW(name.c_str(), title);
  }

  static WebWindowOptions main_window() {
    WebWindowOptions window;
    window.label = "main";
    window.title = "Corvane Zuro";
    window.width = 400;
    window.height = 660;
    window.min_width = 400;
    window.min_height = 560;
    return window;
  }

  WindowHostOptions options_;
  std::unique_ptr<WindowHost> host_;
  bool keep_open_ = true;
  std::vector<std::string> close_requests_;
  std::vector<std::string> closed_;
  std::vector<std::string> focus_;
  std::vector<std::pair<TrayClick, TrayButton>> tray_clicks_;
};

TEST_F(Win32WindowHostWindowsTest, AWindowOpensAtItsSizeAndFollowsTheOperations) {
  ASSERT_TRUE(host_->open_window(main_window()).ok());
  HWND window = find(L"CorvaneWindow.", L"Corvane Zuro");
  ASSERT_NE(window, nullptr);
  // Sizes in the options are for 96 dots per inch, so the expected pixels are computed from the
  // window's real value. At 144 the client area of 400 x 660 becomes 600 x 990.
  const int dpi = static_cast<int>(GetDpiForWindow(window));
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right - client.left, MulDiv(400, dpi, 96));
  EXPECT_EQ(client.bottom - client.top, MulDiv(660, dpi, 96));
  EXPECT_NE(SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0) << "the window has the application's icon";

  // The person cannot make it smaller than its minimum.
  MINMAXINFO limits{};
  // SendMessageW to a window of the same thread runs its window procedure before it returns, so
  // `limits` is already filled in on the next line.
  SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  // The minimum is given for the client area, while ptMinTrackSize counts the whole window. The
  // expected value is therefore the scaled 400 x 560 grown by the frame that the window's actual
  // style has at this resolution.
  RECT frame{0, 0, MulDiv(400, dpi, 96), MulDiv(560, dpi, 96)};
  AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE, 0,
                           static_cast<UINT>(dpi));
  EXPECT_EQ(limits.ptMinTrackSize.x, frame.right - frame.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, frame.bottom - frame.top);

  struct Step {
    Status (WindowHost::*operation)(std::string_view);
    bool visible;
    bool minimized;
  };
  // Each step starts from the state the one before it left, so the order matters. A minimized
  // window still counts as visible, and focusing a hidden one must show it again.
  const Step steps[] = {
      {&WindowHost::hide_window, false, false},   {&WindowHost::show_window, true, false},
      {&WindowHost::minimize_window, true, true}, {&WindowHost::unminimize_window, true, false},
      {&WindowHost::hide_window, false, false},   {&WindowHost::focus_window, true, false},
  };
  auto state = host_->window_state("main");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->visible);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // The table holds pointers to member functions, so one loop calls each operation on the same
    // window and reads the state back afterwards.
    ASSERT_TRUE(((*host_).*steps[i].operation)("main").ok()) << i;
    state = host_->window_state("main");
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->visible, steps[i].visible) << "step " << i;
    EXPECT_EQ(state->minimized, steps[i].minimized) << "step " << i;
  }

  // An operation on an unknown label is an error with the label in it, not a silent success.
  EXPECT_EQ(host_->show_window("other").error().message(), "window `other` not found");
  EXPECT_EQ(host_->window_state("other").error().message(), "window `other` not found");
  EXPECT_FALSE(host_->open_window(main_window()).ok()) << "a label names one window";
}

TEST_F(Win32WindowHostWindowsTest, ACloseIsAskedForAndEndsTheWindowOnlyWhenNotKept) {
  ASSERT_TRUE(host_->open_window(main_window()).ok());
  HWND window = find(L"CorvaneWindow.", L"Corvane Zuro");
  ASSERT_NE(window, nullptr);
  focus_.clear();  // showing it activated it
  // The messages are sent, not posted, so the focus handler has run by the time the vector is
  // compared. Activation is simulated this way because real focus depends on the desktop the test
  // runs on.
  SendMessageW(window, WM_ACTIVATE, WA_ACTIVE, 0);
  SendMessageW(window, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_EQ(focus_, (std::vector<std::string>{"main+", "main-"}));

  // `keep_open_` is still true: the request is reported once, and neither the window nor its state
  // may go.
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(close_requests_, std::vector<std::string>{"main"});
  EXPECT_TRUE(closed_.empty());
  EXPECT_TRUE(IsWindow(window)) << "a kept window stays";
  EXPECT_TRUE(host_->window_state("main").ok());

  // The same message now ends the window. Its handle becomes invalid and its label is forgotten,
  // so asking for its state is an error.
  keep_open_ = false;
  SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(closed_, std::vector<std::string>{"main"});
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(host_->window_state("main").ok());
}

// The tasks are queued before the loop runs and start only inside `run`. The queue goes from
// [first, other] to [other, nested] to [nested, quit], so "nested" is recorded before the loop
// ends.
TEST_F(Win32WindowHostWindowsTest, PostedTasksRunLaterOnTheLoopAndQuitEndsIt) {
  std::vector<std::string> order;
  std::atomic<bool> posted_from_other_thread_on_loop{false};
  host_->post([&] {
    order.push_back("first");
    // Posted from the loop itself: runs after this task, not inside it.
    host_->post([&] { order.push_back("nested"); });
    order.push_back("first done");
  });
  // The thread is joined before `run`, which fixes the order of the queue and shows that a task
  // posted while no loop is running is kept.
  std::thread other([&] {
    EXPECT_FALSE(host_->on_loop_thread());
    host_->post([&] {
      posted_from_other_thread_on_loop = host_->on_loop_thread();
      // Quitting is posted as a further task, which puts it behind "nested"; a direct call here
      // could end the loop before that one runs.
      host_->post([&] { host_->quit(); });
    });
  });
  other.join();
  EXPECT_TRUE(host_->on_loop_thread());
  host_->run();  // ends by the posted quit
  EXPECT_TRUE(posted_from_other_thread_on_loop);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first done", "nested"}));
}

TEST_F(Win32WindowHostWindowsTest, TheTrayIconShowsItsPictureAndReportsClicks) {
  HostTrayOptions tray;
  tray.tooltip = "Corvane Zuro";
  tray.menu = {{"show", "Show"}, {"", ""}, {"quit", "Quit"}};
  tray.menu_on_left_click = false;
  // Bad pictures are tried first: each must be refused with its own message and leave no icon
  // behind, or the valid creation below would fail with "already exists".
  tray.icon_png = "not a picture";
  EXPECT_EQ(host_->create_tray(tray).error().message(), "tray icon picture is not a PNG image");
  tray.icon_png.clear();
  EXPECT_EQ(host_->create_tray(tray).error().message(), "tray icon picture is empty");

  tray.icon_png = kPng;
  auto created = host_->create_tray(tray);
  if (!created.ok() && running_under_wine()) {
    // Wine's null display driver (no display here) has no notification area to take the icon.
    EXPECT_TRUE(created.error().message().starts_with("tray icon could not be created: "))
        << created.error().message();
  } else {
    ASSERT_TRUE(created.ok()) << created.error().message();
    EXPECT_EQ(host_->create_tray(tray).error().message(), "the tray icon already exists");
  }

  // The shell reports mouse events on the icon to the host's own window (version 4 messages:
  // the event in the low word of lParam).
  HWND own = find(L"CorvaneHost.", L"");
  ASSERT_NE(own, nullptr);
  // This number must equal the one the host gives the shell for its icon's messages; if the two
  // drift apart, no click is recorded below.
  const UINT tray_message = WM_APP + 2;
  // The low word is the mouse event and the high word the icon's number, 1. These messages are
  // sent even when no icon could be created, so the host must handle them regardless.
  SendMessageW(own, tray_message, 0, MAKELPARAM(WM_LBUTTONDBLCLK, 1));
  SendMessageW(own, tray_message, 0, MAKELPARAM(WM_RBUTTONUP, 1));
  SendMessageW(own, tray_message, 0, MAKELPARAM(WM_MOUSEMOVE, 1));
  // Three messages give two clicks, because moving the mouse over the icon is not reported.
  ASSERT_EQ(tray_clicks_.size(), 2u);
  EXPECT_EQ(tray_clicks_[0], std::make_pair(TrayClick::double_click, TrayButton::left));
  EXPECT_EQ(tray_clicks_[1], std::make_pair(TrayClick::single, TrayButton::right));
}

// The request handler's own steps: the path of the request's address, then the resolver's answer
// as the parts CreateWebResourceResponse takes.
TEST(Win32WebResourceTest, RequestsOfTheInterfaceOriginNameTheirPath) {
  EXPECT_EQ(win32::web_request_path(L"http://corvane.localhost/"), "/");
  // The query stays in the path, while the fragment after # is dropped.
  EXPECT_EQ(win32::web_request_path(L"http://corvane.localhost/assets/index-abc.js?v=1#x"),
            "/assets/index-abc.js?v=1");
  // Percent escapes are passed on as they are; decoding is left to whoever takes the path.
  EXPECT_EQ(win32::web_request_path(L"http://corvane.localhost/%E4%B8%AD.png"), "/%E4%B8%AD.png");
  // The scheme must match as well as the host, and the host as a whole: a longer name that merely
  // begins with corvane.localhost is another origin and gives no path.
  EXPECT_EQ(win32::web_request_path(L"https://corvane.localhost/index.html"), std::nullopt);
  EXPECT_EQ(win32::web_request_path(L"http://corvane.localhost.evil.example/"), std::nullopt);
}

TEST(Win32WebResourceTest, AnswersBecomeStatusReasonHeaderLinesAndABodyStream) {
  WebResponse page;
  page.status = 200;
  page.content_type = "text/html; charset=utf-8";
  page.headers = {{"Content-Security-Policy", "default-src 'self'"}, {"Cache-Control", "no-store"}};
  // The length is given because the text contains a NUL at which a plain literal would end: 3
  // bytes for the opening tag, 1 NUL, 3 for the character and 4 for the closing tag make 11.
  page.body = std::string("<p>\0\xe4\xb8\xad</p>", 11);
  auto prepared = win32::prepare_web_response(page);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  EXPECT_EQ(prepared->status, 200);
  EXPECT_EQ(prepared->reason, L"OK");
  // The content type comes first, then the headers in their given order. Lines are separated by CR
  // LF, with none after the last one.
  EXPECT_EQ(prepared->headers,
            L"Content-Type: text/html; charset=utf-8\r\nContent-Security-Policy: default-src 'self'\r\n"
            L"Cache-Control: no-store");
  // The buffer is larger than the 11 bytes expected, so extra bytes would show too; it is then cut
  // to the count that was read.
  std::string body(64, '\0');
  ULONG read = 0;
  ASSERT_TRUE(SUCCEEDED(prepared->body->Read(body.data(), static_cast<ULONG>(body.size()), &read)));
  body.resize(read);
  EXPECT_EQ(body, page.body) << "the body's bytes, NULs and all";

  WebResponse missing;
  missing.status = 404;
  // The reason is derived from the status. Without a content type or headers the block is empty
  // rather than a line with an empty value.
  EXPECT_EQ(win32::prepare_web_response(missing).value().reason, L"Not Found");
  EXPECT_EQ(win32::prepare_web_response(missing).value().headers, L"");

  // Nothing in an answer may end the header block early or add a header of its own.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"X-Test", "a\r\nSet-Cookie: b=c"},
                                                        {"X-Test", "a\nb"},
                                                        {"X-Te\rst", "a"},
                                                        {"", "a"},
                                                        {"Set-Cookie: b", "c"},
                                                        {"X-Test", std::string("a\0b", 3)}}) {
    // Each case starts from the page that was accepted above, so the one replaced header must be
    // the cause of the refusal: line breaks in value or name, an empty name, a colon in the name,
    // or a NUL in the value.
    WebResponse bad = page;
    bad.headers = {{name, value}};
    EXPECT_FALSE(win32::prepare_web_response(bad).ok()) << name << " / " << value;
  }
  WebResponse no_status = page;
  // Zero is no HTTP status, so an answer whose status was not filled in is refused even though its
  // headers and body are fine.
  no_status.status = 0;
  EXPECT_FALSE(win32::prepare_web_response(no_status).ok());
  // The fallback is returned directly, not as a result that may fail, so there is an answer to
  // give when preparing another one does not succeed.
  auto fallback = win32::internal_error_response();
  EXPECT_EQ(fallback.status, 500);
  EXPECT_TRUE(fallback.body);
}

}  // namespace
}  // namespace corvane::platform
