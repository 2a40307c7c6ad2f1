// Message boxes: MessageBoxW with a bound. A thread timer, which the box's own message loop
// dispatches, presses OK on the box once the time has run out.
#include "platform/message_box.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "platform/os_error.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {
namespace {

// The window class of dialog boxes, message boxes among them.
constexpr wchar_t kDialogClass[] = L"#32770";

// The boxes this thread shows that the timer closed (a message box and its loop belong to the
// thread that called MessageBoxW).
thread_local bool timed_out_box_closed = false;

BOOL CALLBACK close_dialog(HWND window, LPARAM) {
  wchar_t name[16] = {};
  if (GetClassNameW(window, name, static_cast<int>(std::size(name))) > 0 &&
      std::wcscmp(name, kDialogClass) == 0) {
    PostMessageW(window, WM_COMMAND, IDOK, 0);
    timed_out_box_closed = true;
  }
  return TRUE;
}

// Runs until it finds the box: a timer that fires before the box exists tries again.
void CALLBACK on_timeout(HWND, UINT, UINT_PTR timer, DWORD) {
  EnumThreadWindows(GetCurrentThreadId(), close_dialog, 0);
  if (timed_out_box_closed) KillTimer(nullptr, timer);
}

bool has_interactive_desktop() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return true;  // unknown: the box itself will tell
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

UINT icon_of(MessageBoxKind kind) {
  switch (kind) {
    case MessageBoxKind::warning:
      return MB_ICONWARNING;
    case MessageBoxKind::information:
      return MB_ICONINFORMATION;
    case MessageBoxKind::error:
      break;
  }
  return MB_ICONERROR;
}

}  // namespace

Status show_message_box(const MessageBoxContent& box, std::chrono::milliseconds timeout) {
  if (box.title.find('\0') != std::string::npos || box.text.find('\0') != std::string::npos) {
    return make_os_error(os_error::kInvalidParameter);
  }
  auto title = win32::to_wide(box.title);
  auto text = win32::to_wide(box.text);
  if (!title || !text) return make_os_error(os_error::kInvalidParameter);
  if (!has_interactive_desktop()) return win32::win32_error(ERROR_REQUIRES_INTERACTIVE_WINDOWSTATION);

  const auto bound = std::clamp<long long>(timeout.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
  timed_out_box_closed = false;
  const UINT_PTR timer = SetTimer(nullptr, 0, static_cast<UINT>(bound), on_timeout);
  if (timer == 0) return win32::last_win32_error("the message box's time limit could not be set");
  const int answer = MessageBoxW(nullptr, text->c_str(), title->c_str(),
                                 MB_OK | icon_of(box.kind) | MB_SETFOREGROUND | MB_TOPMOST);
  const DWORD error = GetLastError();
  KillTimer(nullptr, timer);
  if (answer == 0) return win32::win32_error(error);
  return {};
}

}  // namespace corvane::platform
