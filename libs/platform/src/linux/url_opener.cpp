#include "platform/url_opener.h"

#include <thread>
#include <utility>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace corvane::platform {
namespace {

constexpr int kNoAssociation = 1155;  // ERROR_NO_ASSOCIATION
constexpr std::string_view kSystemOpener = "/usr/bin/xdg-open";

}  // namespace

Status open_url_in_default_browser(std::string_view url) {
  std::filesystem::path program;
  if (auto configured = get_env_non_blank(kBrowserVariable)) {
    program = *configured;
  } else if (path_exists(std::filesystem::path(kSystemOpener))) {
    program = kSystemOpener;
  } else {
    return Error::os(kNoAssociation,
                     "No application is associated with the specified file for this operation.");
  }
  ProcessOptions options;
  options.program = program;
  options.args = {std::string(url)};
  CORVANE_TRY(ChildProcess child, spawn_process(options));
  // An opener that cannot open the URL ends at once with a failure status, as ShellExecuteW
  // fails at once; one still running after a short look has taken the URL.
  CORVANE_TRY(const std::optional<ExitStatus> ended, child.wait_for(kBrowserStartCheck));
  if (ended) {
    if (ended->success()) return {};
    return Error("the browser program " + program.string() + " failed (" + ended->describe() + ")");
  }
  // The browser lives on its own; a detached waiter only reaps it when it ends.
  std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

}  // namespace corvane::platform
