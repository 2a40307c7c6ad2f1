// Two platform plugins that pages reach through plugin commands:
//
// - "os": operating-system information. platform, family, os_type, exe_extension and version
//   answer AppContext::os (the product reports itself as the platform it is made for, whatever
//   machine runs it); locale answers the user's language tag ("zh-CN"), or null when unknown.
// - "opener": open_url hands an address to the system's default handler, after the opener's
//   address check (AppContext::opener_url_permitted; unset refuses everything). A refused
//   address is answered with an error and logged; nothing is started.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"

namespace corvane::shell {

inline constexpr std::string_view kOpenerLogTarget = "corvane_shell::opener";

std::unique_ptr<Plugin> make_os_plugin();
std::unique_ptr<Plugin> make_opener_plugin();

// A POSIX locale name ("zh_CN.UTF-8", "en_US@euro", "C") as a language tag ("zh-CN", "en-US");
// nothing for "C", "POSIX" and empty names.
std::optional<std::string> language_tag_from_locale(std::string_view locale);

}  // namespace corvane::shell
