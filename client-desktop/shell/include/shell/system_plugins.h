// Three platform plugins that pages reach through plugin commands:
//
// - "os": operating-system information. platform, family, os_type, exe_extension and version
//   answer AppContext::os (the product reports itself as the platform it is made for, whatever
//   machine runs it); locale answers the user's language tag ("zh-CN"), or null when unknown.
// - "opener": open_url hands an address to the system's default handler, after the opener's
//   address check (AppContext::opener_url_permitted; unset refuses everything). A refused
//   address is answered with an error and logged; nothing is started. reveal_item_in_dir
//   ({"paths": [path]}) opens the folder holding an existing item in the file manager, through
//   the default handler of the folder's file address.
// - "process": restart ends the application as a quit does (App::exit(0), so every plugin's
//   on_exit runs) after noting in a RelaunchRequest how to start this program again with the same
//   arguments. Starting it is left to the caller of the run, once the application has ended and
//   let go of what it holds, so that the new process becomes the running client. A program that
//   cannot be found is answered with an error and logged, and the application goes on.
// - "deep-link": registers the application's link schemes (AppContext::link_schemes) for the
//   current user so that opening a link starts this program with the link as its argument
//   (platform::register_url_scheme); a running client gets the link through the single-instance
//   hand-over. A registration that fails is said on standard error and the start goes on.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "shell/app.h"

namespace corvane::shell {

inline constexpr std::string_view kOpenerLogTarget = "corvane_shell::opener";
inline constexpr std::string_view kProcessLogTarget = "corvane_shell::process";

// The start of this program again, asked for by the "process" plugin's restart. Thread-safe.
class RelaunchRequest {
 public:
  void request(platform::ProcessOptions options);
  // The start asked for, once (nothing when no restart was asked for or it was taken already).
  std::optional<platform::ProcessOptions> take();

 private:
  std::mutex mutex_;
  std::optional<platform::ProcessOptions> options_;
};

std::unique_ptr<Plugin> make_os_plugin();
std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_process_plugin(std::shared_ptr<RelaunchRequest> relaunch);
std::unique_ptr<Plugin> make_deep_link_plugin();

// A POSIX locale name ("zh_CN.UTF-8", "en_US@euro", "C") as a language tag ("zh-CN", "en-US");
// nothing for "C", "POSIX" and empty names.
std::optional<std::string> language_tag_from_locale(std::string_view locale);

}  // namespace corvane::shell
