// Installing, updating, repairing and starting VA-vozez in one operation: the installed copy is
// compared with the app store's latest version, the verified installer is run silently when the
// copy is missing or older, a damaged web profile is repaired, the application is started, and
// the status read after the start is answered.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "records/cv_buddy_status.h"
#include "va_app/va_app_installer_source.h"

namespace corvane::client {

// The installer gets this long; then it is ended and the installation fails, so that it cannot
// hold the AI-tool configuration gate for ever.
inline constexpr std::chrono::milliseconds kCvBuddyInstallerTimeout{15 * 60 * 1000};
inline constexpr std::string_view kCvBuddySilentInstallArg = "/S";

struct CvBuddyInstallOptions {
  InstallerSourceOptions source = default_installer_source_options();
  std::chrono::milliseconds installer_timeout = kCvBuddyInstallerTimeout;
};

// Runs the installer with "/S" hidden and waits for it (at most `timeout`). Exit code 0 is
// success; another gives "VA-vozez 安装失败（退出码 {code}）". Blocking.
Status run_cv_buddy_installer(const std::filesystem::path& installer,
                              std::chrono::milliseconds timeout = kCvBuddyInstallerTimeout);

// Starts the main program hidden, without arguments, and lets it run on unwatched.
Status launch_cv_buddy(const std::filesystem::path& program);

// The whole operation; `access_token` is the app-store token (none: requests without
// Authorization). The one-argument form takes the deployment's settings; it is an overload, not a
// default argument (see docs/coroutines.md).
boost::asio::awaitable<Result<CvBuddyStatus>> install_cv_buddy(std::optional<std::string> access_token,
                                                               CvBuddyInstallOptions options);
boost::asio::awaitable<Result<CvBuddyStatus>> install_cv_buddy(std::optional<std::string> access_token);

}  // namespace corvane::client
