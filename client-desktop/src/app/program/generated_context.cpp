// The generated application context: the built-in configuration with the embedded interface,
// in the form the window shell builds from.
#include "generated_context.h"

#include "app_context/app_context.h"
#include "web_assets/asset_server.h"

namespace corvane::client {

// Builds the configuration once and copies it field by field into the shell's own types. It takes
// no arguments, so main can pass the function itself to run_client instead of a finished context.
shell::AppContext generated_app_context() {
  ApplicationContext built = build_application_context();
  shell::AppContext context;
  // The explicit string copies give the context its own text, independent of `built`, which ends
  // with this call.
  context.identifier = std::string(built.identity.identifier);
  context.product_name = std::string(built.identity.product_name);
  context.version = std::string(built.identity.version);
  const auto& spec = built.main_window;
  shell::WindowConfig main;
  main.label = std::string(spec.label);
  main.title = std::string(spec.title);
  main.width = spec.width;
  main.height = spec.height;
  main.min_width = spec.min_width;
  main.min_height = spec.min_height;
  main.resizable = spec.resizable;
  main.visible = spec.visible;
  main.center = spec.center;
  // The slash is added here, so a url of "index.html" becomes "/index.html".
  main.path = "/" + std::string(spec.url);
  context.windows.push_back(std::move(main));
  context.assets = web_assets::serve_asset;
  // The pixels are moved out, so `built.default_window_icon.rgba` must not be read after this
  // statement.
  context.window_icon = {built.default_window_icon.width, built.default_window_icon.height,
                         std::move(built.default_window_icon.rgba)};
  context.plugin_command_permitted = is_shell_command_permitted;
  context.opener_url_permitted = opener_allows_url;
  context.os = {std::string(kReportedPlatform), std::string(kReportedPlatform),
                std::string(kReportedPlatform), "exe", ""};
  for (std::string_view scheme : built.deep_link.desktop_schemes) context.link_schemes.emplace_back(scheme);
  return context;
}

}  // namespace corvane::client
