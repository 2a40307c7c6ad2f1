// The headless shell: no window, no tray. It serves the embedded interface over loopback HTTP
// at http://<host>:<port>/ (host "corvane.localhost" by default, a secure context in browsers)
// and carries the command bridge over a WebSocket on the same origin:
//   ws://<host>:<port>/__bridge?token=<token>
// The token is random per run; the page reads it from its URL fragment "#bridge-token=<token>".
// The WebSocket is refused (403) from any Origin other than the page's. From the page's origin
// with another token — a page of a client that has since been replaced on this port, by a restart
// or an update — it is accepted and closed at once with kBridgeClientReplacedCloseCode, so that
// the page can tell that its client is gone for good (a browser does not show a page why its
// handshake was refused); nothing such a connection sends is read as a command.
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
// The WebSocket close code (application range) for a page whose token is not this client's.
inline constexpr std::uint16_t kBridgeClientReplacedCloseCode = 4001;
inline constexpr std::string_view kBridgeClientReplacedReason = "client replaced";

struct HeadlessOptions {
  std::string host = "corvane.localhost";  // the page's host name (resolves to loopback)
  std::uint16_t port = 0;                  // 0: any free port
  // When set, the page address (with its token) is written to this file, privately, once the
  // server listens: {"url":"http://corvane.localhost:PORT/#bridge-token=...","port":PORT}.
  std::optional<std::filesystem::path> endpoint_file;
};

std::unique_ptr<Shell> make_headless_shell(HeadlessOptions options = {});

}  // namespace corvane::shell
