// What the helper's installation modes (--install, --uninstall, --reset) write for the person
// running them, and the texts they build from service-manager failures and tool output. One
// definition for the component replacement and the host's installation and uninstall.
#pragma once

#include <string>
#include <string_view>

namespace corvane::helper {

// A progress line to standard output, flushed at once (`line` carries its own line feed).
void say(std::string_view line);
// A failure noticed while undoing another one, to standard error, flushed at once.
void report(std::string_view line);

// "{context}: IO error in winapi call": a failed service-manager call as the installation
// reports it (the error number decides, but is not shown).
std::string service_call_error(std::string_view context);

// A system tool's output as the installation quotes it: decoded as UTF-8 with invalid bytes
// replaced by U+FFFD, and trimmed of white space at both ends.
std::string tool_output_text(std::string_view bytes);

}  // namespace corvane::helper
