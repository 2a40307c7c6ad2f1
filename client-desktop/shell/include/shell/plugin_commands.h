// Plugin commands: a page calls a command of the shell or of one of its plugins by the name
// "plugin:<plugin>|<command>" (for example "plugin:os|platform"). Every such call passes the
// application's permission set (AppContext::plugin_command_permitted) before anything runs: a
// command without an entry is refused, and the refusal is logged. The application's own
// commands (names without the prefix) go to the command hook and are outside that set.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::shell {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";
inline constexpr std::string_view kPermissionLogTarget = "corvane_shell::permissions";

struct PluginCommandName {
  std::string_view plugin;   // "os"
  std::string_view command;  // "platform"
};

bool is_plugin_command(std::string_view name);

// The plugin and command of "plugin:<plugin>|<command>"; nothing when either part is empty.
std::optional<PluginCommandName> split_plugin_command(std::string_view name);

// The refusal texts a page receives.
std::string plugin_command_refused_text(std::string_view name);
std::string plugin_command_unavailable_text(std::string_view name);

}  // namespace corvane::shell
