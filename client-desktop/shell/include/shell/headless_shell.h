// The headless shell: no window, no tray. It serves the embedded interface over loopback HTTP
// at http://<host>:<port>/ (host "corvane.localhost" by default, a secure context in browsers)
// and carries the command bridge over a WebSocket on the same origin:
//   ws://<host>:<port>/__bridge?token=<token>
// The token is random per run; the page reads it from its URL fragment "#bridge-token=<token>".
// The WebSocket is refused without the right token or from any Origin other than the page's.
// Used by browser tests and on machines without a display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "shell/shell.h"

namespace corvane::shell {

inline constexpr std::string_view kBridgePath = "/__bridge";
inline constexpr std::string_view kBridgeTokenFragment = "bridge-token=";

struct HeadlessOptions {
  std::string host = "corvane.localhost";  // the page's host name (resolves to loopback)
  std::uint16_t port = 0;                  // 0: any free port
  // When set, the page address (with its token) is written to this file, privately, once the
  // server listens: {"url":"http://corvane.localhost:PORT/#bridge-token=...","port":PORT}.
  std::optional<std::filesystem::path> endpoint_file;
};

std::unique_ptr<Shell> make_headless_shell(HeadlessOptions options = {});

}  // namespace corvane::shell
