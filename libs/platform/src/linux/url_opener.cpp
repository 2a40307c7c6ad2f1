#include "platform/url_opener.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "url_opener_common.h"

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace corvane::platform {
namespace {

constexpr int kNoAssociation = 1155;  // ERROR_NO_ASSOCIATION
constexpr std::string_view kSystemOpener = "/usr/bin/xdg-open";

// A folder of this machine (a share is none) that exists.
bool is_local_folder(const std::string& path) {
  std::error_code error;
  return path.starts_with('/') && !path.starts_with("//") &&
         std::filesystem::is_directory(std::filesystem::path(path), error);
}

}  // namespace

Status open_url_in_default_browser(std::string_view url) {
  return open_url_in_default_browser(url, kBrowserStartCheck);
}

Status open_url_in_default_browser(std::string_view url, std::chrono::milliseconds start_check) {
  CORVANE_TRY_STATUS(check_openable_address(url, &is_local_folder));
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
  CORVANE_TRY(const std::optional<ExitStatus> ended, child.wait_for(start_check));
  if (ended) {
    if (ended->success()) return {};
    return Error("the browser program " + program.string() + " failed (" + ended->describe() + ")");
  }
  // The browser lives on its own; a detached waiter only reaps it when it ends.
  std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
  return {};
}

}  // namespace corvane::platform
