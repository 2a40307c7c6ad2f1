// The desktop client's built-in application configuration: identity, the one window, the web
// view's content security policy, where the web interface came from at build time, the bundle's
// icons and side programs, plugin settings, package information, the default window icon and the
// window-shell commands the web interface may call.
//
// The record is fixed at build time and immutable: start-up builds it once (on a thread of its
// own with an 8 MiB stack) before the application exists, and it lives as long as the process.
// The embedded web assets that the window shows are served by web_assets/asset_server.h.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::client {

inline constexpr std::string_view kProductName = "Corvane Zuro";
inline constexpr std::string_view kAppVersion = "1.0.28";
inline constexpr std::string_view kAppIdentifier = "com.corvane.vpn";

// Content security policy of the web view (exactly 175 characters). The shell adds the asset
// table's script hash to its script sources when it serves a page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-eval'; connect-src 'self' https: "
    "http: ws: wss:; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:";

// The secure-context origin the embedded interface is served from on this machine: a host under
// ".localhost" on the plain http scheme (loopback, potentially trustworthy, so Web Crypto works).
inline constexpr std::string_view kEmbeddedOriginHost = "corvane.localhost";

// The operating system the client reports to the web interface: the product is a Windows product
// and the interface takes its Windows paths.
inline constexpr std::string_view kReportedPlatform = "windows";

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
};

struct WindowSpec {
  std::string_view label;
  std::string_view url;  // the embedded entry document
  std::string_view title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool has_max_size = false;
  bool has_position = false;  // none given: the window is centred when created
  bool center = true;
  bool create_at_startup = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focused = true;
  bool focusable = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  bool scripts_disabled = false;
  bool link_previews = true;
  bool incognito = false;
};

struct BuildOrigin {
  std::string_view dev_url;        // development builds only
  std::string_view frontend_dist;  // relative to the desktop package
};

struct Bundle {
  std::array<std::string_view, 5> icons;
  std::array<std::string_view, 4> external_bins;  // installed beside the client
};

struct DeepLinkSettings {
  std::array<std::string_view, 1> desktop_schemes;
};

struct UpdaterSettings {
  std::string endpoint;     // https template with {{target}}, {{arch}}, {{current_version}}
  std::string_view pubkey;  // base64 of a minisign public key file (152 characters)
  std::string_view windows_install_mode;
};

struct PackageInfo {
  std::string_view name;
  std::string_view version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
};

// The default window icon: the first image of "icons/icon.ico", decoded as 16 x 16 RGBA.
struct WindowIcon {
  int width = 16;
  int height = 16;
  std::vector<std::uint8_t> rgba;  // 1024 bytes
};

struct PermissionGroup {
  std::string_view name;
  std::span<const std::string_view> commands;
};

struct ApplicationContext {
  Identity identity;
  WindowSpec main_window;
  std::string_view content_security_policy;
  BuildOrigin build;
  Bundle bundle;
  DeepLinkSettings deep_link;
  UpdaterSettings updater;
  PackageInfo package;
  WindowIcon default_window_icon;
};

// The update service's host: a product setting, fixed at build time.
std::string_view update_host();
// The update endpoint template on `host`.
std::string update_endpoint_template(std::string_view host);
// Fills the updater's placeholders.
std::string update_endpoint(std::string_view endpoint_template, std::string_view target,
                            std::string_view arch, std::string_view current_version);

// Builds the record. Cheap, but allocates; call once.
ApplicationContext build_application_context();

// The window-shell commands (of the shell and its plugins) that pages of the embedded origin may
// call, in groups; 98 in all. The client's own commands are outside this set.
std::span<const PermissionGroup> permission_groups();
bool is_shell_command_permitted(std::string_view command);
// The shell commands the web interface itself uses (eight of the permitted ones).
std::span<const std::string_view> shell_commands_used_by_interface();

// The opener plugin's address restriction: "mailto:*", "tel:*", "http://*" and "https://*".
bool opener_allows_url(std::string_view url);

}  // namespace corvane::client
