/*
 * Pins the values of the built context and the answers of the lookup functions, so that a changed
 * constant, list or header default shows up as a failed expectation. Each test builds or queries
 * what it needs itself, so they share no state and run in any order.
 */
#include "app_context/app_context.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::client {
namespace {

TEST(ApplicationContext, WindowIdentityAndPolicy) {
  const ApplicationContext context = build_application_context();
  EXPECT_EQ(context.identity.product_name, "Corvane Zuro");
  EXPECT_EQ(context.identity.version, "1.0.28");
  EXPECT_EQ(context.identity.identifier, "com.corvane.vpn");
  const WindowSpec& window = context.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Corvane Zuro");
  EXPECT_EQ(window.width, 400);
  EXPECT_EQ(window.height, 660);
  EXPECT_EQ(window.min_width, 400);
  EXPECT_EQ(window.min_height, 560);
  // build_application_context does not assign this flag or the next four, so these lines check the
  // defaults of WindowSpec.
  EXPECT_TRUE(window.center);
  EXPECT_FALSE(window.has_max_size);
  EXPECT_FALSE(window.zoom_hotkeys_enabled);
  EXPECT_FALSE(window.use_https_scheme);
  EXPECT_TRUE(window.drag_drop_enabled);
  EXPECT_EQ(context.content_security_policy.size(), 175u);
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval' 'unsafe-eval'; connect-src 'self' "
            "https: http: "
            "ws: wss:; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:");
  EXPECT_EQ(context.build.dev_url, "http://localhost:5173/");
  EXPECT_EQ(context.build.frontend_dist, "../dist");
  EXPECT_EQ(context.package.description, "Corvane VPN Desktop Client");
  EXPECT_EQ(context.package.crate_name, "corvane-vpn-client");
  EXPECT_EQ(context.bundle.external_bins[1], "binaries/ziti-edge-tunnel");
  EXPECT_EQ(context.deep_link.desktop_schemes[0], "corvane-link");
  // 16 * 16 pixels with 4 bytes each make 1024.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 1024u);
  EXPECT_EQ(kReportedPlatform, "windows");
}

TEST(ApplicationContext, UpdaterSettings) {
  const ApplicationContext context = build_application_context();
  // This length belongs to the default key; a build that sets another key may need another number
  // here.
  EXPECT_EQ(context.updater.pubkey.size(), 152u);
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
  // The host comes from update_host(), so the expectation also holds for a build with a different
  // update host.
  EXPECT_EQ(context.updater.endpoint,
            "https://" + std::string(update_host()) +
                "/app-store/updates/corvane-link/{{target}}/{{arch}}/{{current_version}}");
  // Uses a short template of its own, which checks the substitution independently of the real
  // path.
  EXPECT_EQ(
      update_endpoint("https://h/u/{{target}}/{{arch}}/{{current_version}}", "windows", "x86_64", "1.0.28"),
      "https://h/u/windows/x86_64/1.0.28");
}

TEST(ApplicationContext, PermissionSet) {
  std::size_t total = 0;
  std::set<std::string_view> unique;
  for (const PermissionGroup& group : permission_groups()) {
    total += group.commands.size();
    unique.insert(group.commands.begin(), group.commands.end());
  }
  // Equal totals for the plain sum and the set show that no command is listed twice. Adding one
  // command raises both numbers to 99.
  EXPECT_EQ(total, 98u);
  EXPECT_EQ(unique.size(), 98u);
  EXPECT_EQ(shell_commands_used_by_interface().size(), 8u);
  for (std::string_view command : shell_commands_used_by_interface()) {
    EXPECT_TRUE(is_shell_command_permitted(command)) << command;
  }
  // Three kinds of refusal: an unlisted command of a known area, an area with no group, and a name
  // without the plugin prefix.
  EXPECT_FALSE(is_shell_command_permitted("plugin:window|set_size"));
  EXPECT_FALSE(is_shell_command_permitted("plugin:fs|read_file"));
  EXPECT_FALSE(is_shell_command_permitted("connect_vpn"));
}

TEST(ApplicationContext, OpenerRestriction) {
  for (std::string_view allowed :
       {"https://example.com/a", "http://intranet/x", "mailto:it@corvane.example", "tel:+861"}) {
    EXPECT_TRUE(opener_allows_url(allowed)) << allowed;
  }
  // Besides foreign schemes, the list holds near misses: an upper-case scheme, a leading space and
  // the empty string.
  for (std::string_view refused :
       {"file:///C:/Windows/system32/calc.exe", "ms-settings:network", "javascript:alert(1)",
        "HTTPS://example.com", " https://example.com", ""}) {
    EXPECT_FALSE(opener_allows_url(refused)) << refused;
  }
}

}  // namespace
}  // namespace corvane::client
