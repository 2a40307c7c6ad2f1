// Tests only: the message boxes (platform/message_box.h) a process shows, read as a person would
// see them. Windows: the process's dialog windows (EnumWindows, class "#32770"), their title and
// text (the static control 0xFFFF of a message box) once it shows, closed with OK once read,
// which lets the process go on; under wine they live on its null display driver. The stand-in: the records of
// the simulated machine's user, taken (removed) once read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/machine.h"
#endif

namespace corvane::platform::testing {

struct ShownMessageBox {
  std::string title;
  std::string text;
};

namespace message_boxes_detail {

#ifdef _WIN32
inline std::string utf8(const wchar_t* text, int length) {
  if (length <= 0) return {};
  int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
  return out;
}

struct Search {
  DWORD pid;
  std::optional<ShownMessageBox> found;
};

inline BOOL CALLBACK find_box(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  wchar_t name[16] = {};
  if (owner != search->pid || ::GetClassNameW(window, name, 16) == 0 || std::wstring_view(name) != L"#32770")
    return TRUE;
  // A box being made is found before its title and text are in place; it shows once they are.
  if (!::IsWindowVisible(window) || ::GetDlgItem(window, 0xFFFF) == nullptr) return TRUE;
  wchar_t title[512] = {};
  wchar_t text[8192] = {};
  const int title_length = ::GetWindowTextW(window, title, 512);
  const int text_length = static_cast<int>(::GetDlgItemTextW(window, 0xFFFF, text, 8192));
  search->found = ShownMessageBox{utf8(title, title_length), utf8(text, text_length)};
  ::PostMessageW(window, WM_COMMAND, IDOK, 0);
  return FALSE;
}

inline std::optional<ShownMessageBox> take_one(std::uint32_t pid) {
  Search search{static_cast<DWORD>(pid), std::nullopt};
  ::EnumWindows(find_box, reinterpret_cast<LPARAM>(&search));
  return search.found;
}
#else
inline std::optional<ShownMessageBox> take_one(std::uint32_t pid) {
  const auto folder = user_profile_dir() / ".desktop" / "message-boxes";
  const std::string prefix = std::to_string(pid) + "-";
  std::vector<std::pair<unsigned long, std::filesystem::path> > records;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".box")) continue;
    records.emplace_back(std::stoul(name.substr(prefix.size())), entry.path());
  }
  if (records.empty()) return std::nullopt;
  const auto& oldest = *std::min_element(records.begin(), records.end());
  std::ifstream file(oldest.second, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  file.close();
  std::filesystem::remove(oldest.second, error);
  const auto separator = bytes.find('\0');
  if (separator == std::string::npos) return ShownMessageBox{bytes, {}};
  return ShownMessageBox{bytes.substr(0, separator), bytes.substr(separator + 1)};
}
#endif

}  // namespace message_boxes_detail

// The next message box of process `pid`, waited for at most `wait` (closed with OK on Windows,
// its record taken here); nothing when none came.
inline std::optional<ShownMessageBox> take_message_box(std::uint32_t pid, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto box = message_boxes_detail::take_one(pid)) return box;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace corvane::platform::testing
