// Whether this session can show windows, and where its web views keep their profile
// (platform/window_host.h).
#include "platform/environment.h"
#include "platform/machine.h"
#include "platform/path_text.h"
#include "platform/window_host.h"

namespace corvane::platform {

bool has_window_display() {
#ifdef _WIN32
  // Every interactive Windows session has a desktop to show windows on.
  return true;
#else
  return !get_env("DISPLAY").value_or("").empty() || !get_env("WAYLAND_DISPLAY").value_or("").empty();
#endif
}

std::filesystem::path web_view_data_dir(std::string_view identifier) {
  return local_app_data_dir() / utf8_path(identifier.empty() ? "corvane" : identifier) / "EBWebView";
}

}  // namespace corvane::platform
