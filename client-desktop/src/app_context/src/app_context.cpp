/*
 * Builds the desktop client's fixed startup configuration and answers lookups against compiled-in
 * allow lists. build_application_context fills one ApplicationContext by value from constants, the
 * update endpoint template and a freshly drawn icon. The template keeps its placeholders until
 * update_endpoint replaces them with the values of a concrete update check. Command lookups walk
 * kGroups, which ties together the per-area command arrays, while URL checks compare prefixes
 * only. The file holds no mutable state, so the functions can be called in any order and
 * repeatedly.
 */
#include "app_context/app_context.h"

#include <algorithm>
#include <cmath>

namespace corvane::client {
namespace {

#ifndef CORVANE_UPDATE_HOST
// The #ifndef lets a build define its own host first. The value must be a string literal holding a
// bare host name, because update_endpoint_template puts the scheme before it and a path starting
// with a slash after it.
#define CORVANE_UPDATE_HOST "updates.corvane.example"
#endif

#ifndef CORVANE_UPDATE_PUBLIC_KEY
// The adjacent literals are joined into one string with no separator, 100 characters plus 52, so
// the line break adds nothing to the key. A build that overrides it must also supply a string
// literal.
#define CORVANE_UPDATE_PUBLIC_KEY                                                                        \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEYzQTVDN0UxQjJENEY2MApSV1JnVHkwYmZsdzZqMTBiRHl5" \
  "YWprdC9QR29lRFpzdmpFcCtYVHNmQ3B5T2ZXdGFUejR0SEF1YQo="
#endif

// Product setting (build setting CORVANE_UPDATE_PUBLIC_KEY): the minisign public key that verifies
// downloaded updates (base64 of the key file, a comment line and a key line).
constexpr std::string_view kUpdaterPublicKey = CORVANE_UPDATE_PUBLIC_KEY;

// The leading slash separates the path from the host. The double-brace names must match the ones
// update_endpoint searches for character by character; a renamed placeholder would stay in the URL
// unreplaced.
constexpr std::string_view kUpdatePath =
    "/app-store/updates/corvane-link/{{target}}/{{arch}}/{{current_version}}";

// Entries here and in the arrays below are full command names, written as "plugin:", the area, "|"
// and the command. They are compared as whole strings, so a prefix or a different letter case does
// not match.
constexpr std::string_view kApplicationCommands[] = {
    "plugin:app|version",       "plugin:app|identifier",        "plugin:app|bundle_type",
    "plugin:app|shell_version", "plugin:app|register_listener", "plugin:app|remove_listener"};
constexpr std::string_view kEventCommands[] = {"plugin:event|emit", "plugin:event|emit_to",
                                               "plugin:event|listen", "plugin:event|unlisten"};
constexpr std::string_view kImageCommands[] = {"plugin:image|from_bytes", "plugin:image|from_path",
                                               "plugin:image|new", "plugin:image|rgba", "plugin:image|size"};
constexpr std::string_view kMenuCommands[] = {"plugin:menu|new",
                                              "plugin:menu|append",
                                              "plugin:menu|prepend",
                                              "plugin:menu|insert",
                                              "plugin:menu|remove",
                                              "plugin:menu|remove_at",
                                              "plugin:menu|items",
                                              "plugin:menu|get",
                                              "plugin:menu|popup",
                                              "plugin:menu|create_default",
                                              "plugin:menu|set_as_app_menu",
                                              "plugin:menu|set_as_window_menu",
                                              "plugin:menu|text",
                                              "plugin:menu|set_text",
                                              "plugin:menu|is_enabled",
                                              "plugin:menu|set_enabled",
                                              "plugin:menu|set_accelerator",
                                              "plugin:menu|is_checked",
                                              "plugin:menu|set_checked",
                                              "plugin:menu|set_icon"};
constexpr std::string_view kPathCommands[] = {
    "plugin:path|basename", "plugin:path|dirname",   "plugin:path|extname", "plugin:path|is_absolute",
    "plugin:path|join",     "plugin:path|normalize", "plugin:path|resolve", "plugin:path|resolve_directory"};
constexpr std::string_view kResourceCommands[] = {"plugin:resources|close"};
constexpr std::string_view kTrayCommands[] = {"plugin:tray|get_by_id",
                                              "plugin:tray|remove_by_id",
                                              "plugin:tray|set_icon",
                                              "plugin:tray|set_menu",
                                              "plugin:tray|set_title",
                                              "plugin:tray|set_tooltip",
                                              "plugin:tray|set_visible",
                                              "plugin:tray|set_icon_as_template",
                                              "plugin:tray|set_show_menu_on_left_click",
                                              "plugin:tray|new"};
constexpr std::string_view kWebviewCommands[] = {
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:webview|internal_toggle_devtools"};
// No setter is listed, so is_shell_command_permitted answers false for a name such as
// "plugin:window|set_size".
constexpr std::string_view kWindowCommands[] = {"plugin:window|get_all_windows",
                                                "plugin:window|scale_factor",
                                                "plugin:window|inner_position",
                                                "plugin:window|outer_position",
                                                "plugin:window|inner_size",
                                                "plugin:window|outer_size",
                                                "plugin:window|is_fullscreen",
                                                "plugin:window|is_minimized",
                                                "plugin:window|is_maximized",
                                                "plugin:window|is_focused",
                                                "plugin:window|is_decorated",
                                                "plugin:window|is_resizable",
                                                "plugin:window|is_maximizable",
                                                "plugin:window|is_minimizable",
                                                "plugin:window|is_closable",
                                                "plugin:window|is_visible",
                                                "plugin:window|is_enabled",
                                                "plugin:window|is_always_on_top",
                                                "plugin:window|title",
                                                "plugin:window|current_monitor",
                                                "plugin:window|primary_monitor",
                                                "plugin:window|monitor_from_point",
                                                "plugin:window|available_monitors",
                                                "plugin:window|cursor_position",
                                                "plugin:window|theme",
                                                "plugin:window|internal_toggle_maximize"};
constexpr std::string_view kOpenerCommands[] = {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"};
constexpr std::string_view kOsCommands[] = {"plugin:os|exe_extension", "plugin:os|family",
                                            "plugin:os|locale",        "plugin:os|os_type",
                                            "plugin:os|platform",      "plugin:os|version"};
constexpr std::string_view kProcessCommands[] = {"plugin:process|restart"};
constexpr std::string_view kShellCommands[] = {"plugin:shell|open"};
constexpr std::string_view kUpdaterCommands[] = {"plugin:updater|check", "plugin:updater|download",
                                                 "plugin:updater|download_and_install",
                                                 "plugin:updater|install"};

// Pairs each heading with its command array. An array takes part in permission checks only through
// its entry here, so a new array needs a new row. The arrays have static storage, so views of them
// stay valid for the whole run.
constexpr PermissionGroup kGroups[] = {
    {"application", kApplicationCommands},
    {"events", kEventCommands},
    {"images", kImageCommands},
    {"menus", kMenuCommands},
    {"paths", kPathCommands},
    {"resources", kResourceCommands},
    {"tray", kTrayCommands},
    {"webviews", kWebviewCommands},
    {"windows", kWindowCommands},
    {"opener", kOpenerCommands},
    {"operating system", kOsCommands},
    {"process", kProcessCommands},
    {"shell", kShellCommands},
    {"updater", kUpdaterCommands},
};

// A second, shorter list that is kept by hand and not derived from kGroups. Each name must also
// stand in one of the groups, otherwise is_shell_command_permitted refuses a command listed here.
constexpr std::string_view kInterfaceCommands[] = {"plugin:app|version",
                                                   "plugin:event|listen",
                                                   "plugin:event|unlisten",
                                                   "plugin:opener|open_url",
                                                   "plugin:opener|reveal_item_in_dir",
                                                   "plugin:process|restart",
                                                   "plugin:updater|check",
                                                   "plugin:updater|download_and_install"};

// The icon's mark: a rounded primary square with an open white ring and a teal dot.
std::vector<std::uint8_t> draw_window_icon(int size) {
  // Four bytes per pixel, row by row from the top: size 16 gives 16 * 16 * 4 = 1024 bytes. The
  // cast comes first so that the whole product is computed in size_t and not in int. The size must
  // be positive.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4);
  const double c = size / 2.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Measures from the pixel's centre, not its corner, which keeps the drawing symmetrical.
      // With size 16, c is 8, so x = 0 gives -7.5 and x = 15 gives 7.5.
      const double px = x + 0.5 - c;
      const double py = y + 0.5 - c;
      const double r = std::hypot(px, py);
      // The angle is 0 towards the right edge, so the ring stays open there by 0.55 radians (about
      // 31 degrees) on either side of the horizontal.
      const bool in_gap = std::abs(std::atan2(py, px)) < 0.55;
      // The ring is a band around radius 0.3 * size. For size 16 that is 4.8 plus or minus 1.44,
      // so distances between 3.36 and 6.24 are white unless they fall in the gap.
      const double ring = (!in_gap && std::abs(r - size * 0.3) < size * 0.09) ? 1.0 : 0.0;
      // The dot sits on the ring's radius in the middle of the gap. For size 16 its centre is 4.8
      // to the right and its radius 1.6, about 0.34 radians as seen from the icon's centre, so it
      // fits inside the 0.55 opening.
      const double dot = std::hypot(px - size * 0.3, py) < size * 0.1 ? 1.0 : 0.0;
      // For size 16 the limit is 6.5 and the comparison is strict, so only offsets of 7.5 on both
      // axes pass: exactly one pixel in each corner becomes transparent.
      const bool corner = std::abs(px) > c - 1.5 && std::abs(py) > c - 1.5;
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      // The ring takes precedence over the dot, and the dot over the background. The three channel
      // lines must test in the same order, or a pixel would mix colours.
      p[0] = static_cast<std::uint8_t>(ring ? 255 : dot ? 0x5f : 0x00);
      p[1] = static_cast<std::uint8_t>(ring ? 255 : dot ? 0xb0 : 0x2a);
      p[2] = static_cast<std::uint8_t>(ring ? 255 : dot ? 0xb4 : 0x76);
      p[3] = corner ? 0 : 255;
    }
  }
  return rgba;
}

// Replaces each occurrence in place, from left to right. The search resumes behind the inserted
// text, so a replacement that contains the searched text is not expanded again and the loop ends.
// The searched text must not be empty, since an empty one matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// The view refers to a string literal and stays valid for the whole run.
std::string_view update_host() {
  return CORVANE_UPDATE_HOST;
}

// Appends piece by piece because the host and path are string views. The result still contains the
// three placeholders, ready for update_endpoint.
std::string update_endpoint_template(std::string_view host) {
  std::string endpoint = "https://";
  endpoint += host;
  endpoint += kUpdatePath;
  return endpoint;
}

// Works on a copy, so one template serves any number of checks. The replacements run in sequence:
// target, architecture, version. A placeholder the template lacks is simply skipped, and other
// text stays as it is.
std::string update_endpoint(std::string_view endpoint_template, std::string_view target,
                            std::string_view arch, std::string_view current_version) {
  std::string endpoint(endpoint_template);
  replace_all(endpoint, "{{target}}", target);
  replace_all(endpoint, "{{arch}}", arch);
  replace_all(endpoint, "{{current_version}}", current_version);
  return endpoint;
}

// Fields not assigned here, such as the window's centring and maximum-size flags, keep the
// defaults of their types, so changing a default in the header changes the result.
ApplicationContext build_application_context() {
  ApplicationContext context;
  context.identity = {kProductName, kAppVersion, kAppIdentifier};
  WindowSpec& window = context.main_window;
  window.label = "main";
  window.url = "index.html";
  window.title = kProductName;
  window.width = 400;
  window.height = 660;
  // The minimum width equals the initial width, so the window can only be widened. The height may
  // shrink by 100, from 660 to 560.
  window.min_width = 400;
  window.min_height = 560;
  context.content_security_policy = kContentSecurityPolicy;
  context.build = {"http://localhost:5173/", "../dist"};
  context.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
  // The order matters to readers that use an index; the test expects the tunnel binary at position
  // 1.
  context.bundle.external_bins = {"binaries/corvane-vpn-helper", "binaries/ziti-edge-tunnel",
                                  "binaries/corvane-link-mcp", "binaries/cvcli"};
  context.deep_link.desktop_schemes = {"corvane-link"};
  // The values go in by position: endpoint, public key, Windows install mode. The endpoint is
  // stored as a template, with its placeholders unfilled.
  context.updater = {update_endpoint_template(update_host()), kUpdaterPublicKey, "passive"};
  context.package = {kProductName, kAppVersion, "", "Corvane VPN Desktop Client", "corvane-vpn-client"};
  context.default_window_icon.rgba = draw_window_icon(16);
  return context;
}

std::span<const PermissionGroup> permission_groups() {
  return kGroups;
}

// Searches the groups one after another and stops at the first match. A name found in no group is
// refused, so unknown commands and the empty string give false.
bool is_shell_command_permitted(std::string_view command) {
  for (const PermissionGroup& group : kGroups) {
    if (std::find(group.commands.begin(), group.commands.end(), command) != group.commands.end()) return true;
  }
  return false;
}

std::span<const std::string_view> shell_commands_used_by_interface() {
  return kInterfaceCommands;
}

// The comparison is case-sensitive and starts at the first character, so an upper-case scheme or a
// leading space is refused. The part matched by "*" may be empty, so "tel:" alone passes.
bool opener_allows_url(std::string_view url) {
  // The patterns are globs: the text before "*" must match exactly.
  return url.starts_with("mailto:") || url.starts_with("tel:") || url.starts_with("http://") ||
         url.starts_with("https://");
}

}  // namespace corvane::client
