// Whether this session can show windows (platform/window_host.h).
#include "platform/environment.h"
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

}  // namespace corvane::platform
