// What the shell needs to build the application: the configuration of its windows, the
// embedded web interface (an asset resolver), its pictures, and what its plugins may do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::shell {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1024;
  int height = 720;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool center = true;
  std::string path = "/";  // page of the embedded interface the window opens
};

// One answer of the embedded interface: status, content type, further headers (the content
// security policy among them) and body.
struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body in place of `body` (which then stays empty): bytes the resolver keeps for
  // the life of the process and never changes (a file of the interface), which every answer shares.
  std::shared_ptr<const std::string> shared_body;

  // The body: the shared one when there is one.
  std::string_view body_bytes() const noexcept { return shared_body ? std::string_view(*shared_body) : body; }
};

// Pure function from a request path (with its query, if any) to the response.
using AssetResolver = std::function<AssetResponse(std::string_view path)>;

// A window icon as raw pixels, 4 bytes (R, G, B, A) per pixel, rows top to bottom.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// What the "os" plugin reports to pages.
struct OsInfo {
  std::string platform;       // e.g. "windows"
  std::string family;         // e.g. "windows"
  std::string os_type;        // e.g. "windows"
  std::string exe_extension;  // e.g. "exe"
  std::string version;        // empty: unknown
};

// Which plugin commands ("plugin:<plugin>|<command>") pages may call. Unset: none.
using CommandPermission = std::function<bool(std::string_view command)>;
// Which addresses the "opener" plugin may open. Unset: none.
using OpenerUrlCheck = std::function<bool(std::string_view url)>;

struct AppContext {
  std::string identifier;  // e.g. "com.corvane.vpn"
  std::string product_name;
  std::string version;
  std::vector<WindowConfig> windows;
  AssetResolver assets;
  IconImage window_icon;  // empty: no window icon
  CommandPermission plugin_command_permitted;
  OpenerUrlCheck opener_url_permitted;
  OsInfo os;
  // Link schemes ("corvane-link") whose links start this program (the "deep-link" plugin).
  std::vector<std::string> link_schemes;
};

}  // namespace corvane::shell
