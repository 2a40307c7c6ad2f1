// Windows internals of the window host, for its tests.
#pragma once

#include <memory>

#include "base/result.h"
#include "platform/window_host.h"
#include "window/webview2_runtime.h"

namespace corvane::platform::win32 {

// A host whose windows have no web view: the windows, the tray, the loop and its posted tasks
// without the WebView2 runtime (which wine does not have).
Result<std::unique_ptr<WindowHost>> create_window_host_without_web_view(WindowHostOptions options);

// A host on a runtime found elsewhere than the runtime's own registration (a test's key).
Result<std::unique_ptr<WindowHost>> create_window_host_on_runtime(WindowHostOptions options,
                                                                  const WebView2Runtime& runtime);

}  // namespace corvane::platform::win32
