/*
 * Recognises plugin commands by their prefix and splits the rest into two views of the caller's
 * text, which must outlive them.
 */
#include "shell/plugin_commands.h"

namespace corvane::shell {

bool is_plugin_command(std::string_view name) {
  return name.starts_with(kPluginCommandPrefix);
}

std::optional<PluginCommandName> split_plugin_command(std::string_view name) {
  if (!is_plugin_command(name)) return std::nullopt;
  std::string_view rest = name.substr(kPluginCommandPrefix.size());
  // After the prefix, "os|version" splits at position 2; "|version" and "os|" give nothing, and a
  // second bar stays in the last part.
  std::size_t bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return PluginCommandName{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::string plugin_command_refused_text(std::string_view name) {
  return "command `" + std::string(name) + "` is not allowed by the application's permissions";
}

std::string plugin_command_unavailable_text(std::string_view name) {
  return "command `" + std::string(name) + "` is not available";
}

}  // namespace corvane::shell
