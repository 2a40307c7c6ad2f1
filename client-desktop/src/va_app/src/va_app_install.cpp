/*
 * Brings the desktop program to the offered version and starts it, running the installer only when
 * it is needed. install_cv_buddy inspects the current state, fetches the manifest, then downloads
 * and runs the installer if the program is absent or older. Both ways end in finish, which repairs
 * the web profile, finds the program again, launches it and returns a fresh inspection. Process
 * and file work goes to blocking calls that the coroutines await.
 */
#include "va_app/va_app_install.h"

#include "app/blocking.h"
#include "base/duration_text.h"
#include "base/scope_exit.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "shared_helpers/failure_texts.h"
#include "va_app/va_app_detection.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kVersionUnreadable =
    "无法读取已安装 VA-vozez 的版本，已停止自动覆盖安装。请稍后重试或联系 IT 检查程序文件访问权限";

platform::ProcessOptions hidden_process(const fs::path& program, std::vector<std::string> args) {
  // CREATE_NO_WINDOW on Windows; the client's environment, folder and standard streams.
  platform::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdin_mode = platform::StdioMode::inherit;
  options.stdout_mode = platform::StdioMode::inherit;
  options.stderr_mode = platform::StdioMode::inherit;
  return options;
}

// Whole minutes are worded here, so 600000 ms becomes "10 分钟"; zero and uneven values such as
// 90000 ms go to duration_text.
std::string timeout_text(std::chrono::milliseconds timeout) {
  if (timeout.count() > 0 && timeout.count() % 60000 == 0)
    return std::to_string(timeout.count() / 60000) + " 分钟";
  return duration_text(timeout);
}

BlockingCall<Status> start_installer_run(fs::path installer, std::chrono::milliseconds timeout) {
  // The job owns its copies of the path and timeout because it can outlive the coroutine that
  // started it.
  auto job = [installer = std::move(installer), timeout]() {
    return run_cv_buddy_installer(installer, timeout);
  };
  return start_blocking_with<Status>(std::move(job));
}

// Repair, lookup, start and the final inspection, shared by both ways of finishing.
asio::awaitable<Result<CvBuddyStatus>> finish(std::string_view missing_text) {
  auto repair_call = start_blocking_with<Status>(repair_cv_buddy_web_profile);
  auto repaired = co_await repair_call.wait();
  // Two layers of failure: an empty value means the blocking task itself did not complete, while a
  // failed status inside it is the repair's own error.
  if (!repaired.value) co_return Error("VA-vozez 安装任务失败：" + repaired.failure.value_or("cancelled"));
  if (!*repaired.value) co_return repaired.value->error();
  // Looked up again instead of reusing the first inspection, since an installer may just have
  // created or moved the program.
  auto find_call = start_blocking_with<std::optional<fs::path>>(find_cv_buddy_executable);
  auto found = co_await find_call.wait();
  if (!found.value) co_return Error("VA-vozez 安装任务失败：" + found.failure.value_or("cancelled"));
  if (!*found.value) co_return Error(std::string(missing_text));
  if (auto launched = launch_cv_buddy(**found.value); !launched) co_return launched.error();
  co_return co_await inspect_cv_buddy_install();
}

}  // namespace

Status run_cv_buddy_installer(const fs::path& installer, std::chrono::milliseconds timeout) {
  auto child = platform::spawn_process(hidden_process(installer, {std::string(kCvBuddySilentInstallArg)}));
  if (!child) return Error("无法启动 VA-vozez 安装程序：" + child.error().message());
  auto status = child->wait_for(timeout);
  // Three outcomes: an error means waiting failed, an empty value means the timeout passed, and
  // otherwise the value is the exit status.
  if (!status) {
    (void)child->kill();
    return Error("无法等待 VA-vozez 安装程序：" + status.error().message());
  }
  // After the kill, wait lets the process end before returning. The caller then deletes the
  // installer file, which Windows refuses while that program is still running.
  if (!*status) {
    (void)child->kill();
    (void)child->wait();
    return Error("VA-vozez 安装程序超过 " + timeout_text(timeout) + " 仍未结束，已停止安装");
  }
  if ((*status)->success()) return {};
  if ((*status)->code) {
    // Shown as a signed number, so a Windows code such as 0xC0000005 reads as -1073741819.
    return Error("VA-vozez 安装失败（退出码 " + std::to_string(static_cast<std::int32_t>(*(*status)->code)) +
                 "）");
  }
  return Error("VA-vozez 安装失败（" + (*status)->describe() + "）");
}

Status launch_cv_buddy(const fs::path& program) {
  auto child = platform::spawn_process(hidden_process(program, {}));
  if (!child) return Error("无法启动 VA-vozez：" + child.error().message());
  // The program is meant to keep running on its own. Success here means only that the process was
  // started.
  child->detach();
  return {};
}

asio::awaitable<Result<CvBuddyStatus>> install_cv_buddy(std::optional<std::string> access_token,
                                                        CvBuddyInstallOptions options) {
  if (access_token) {
    auto token_ok = check_store_token(*access_token);
    if (!token_ok) co_return token_ok.error();
  }
  auto first = co_await inspect_cv_buddy_install();
  if (!first) co_return first.error();
  // Without a version there is no telling whether an install would replace a newer program, so
  // this stops before any request is made. It also guarantees the version dereferenced further
  // down.
  if (first->installed && !first->version) co_return Error(std::string(kVersionUnreadable));

  auto latest = co_await fetch_installer_manifest(access_token, options.source);
  if (!latest) {
    // A failed version check does not block a user whose installed version is already supported;
    // the existing program is repaired and started instead.
    if (first->installed && first->version_supported) {
      co_return co_await finish(kCvBuddyUnavailableAfterVersionCheck);
    }
    co_return latest.error();
  }

  bool install = !first->installed;
  if (first->installed) {
    const auto installed = parse_cv_buddy_version(*first->version);
    const auto offered = parse_cv_buddy_version(latest->version);
    // Installs only upwards: 1.4.0 with 1.5.0 offered installs, equal or older offers do not. If
    // either version cannot be parsed, it installs.
    install = !installed || !offered || *installed < *offered;
  }
  if (install) {
    auto downloaded = co_await download_cv_buddy_installer(*latest, access_token, options.source);
    if (!downloaded) co_return downloaded.error();
    const fs::path installer = *downloaded;
    // Deleted whatever the outcome, also when this task is abandoned while the installer runs
    // (the job and the installer then run to their end unobserved).
    ScopeExit remove_installer([installer] { (void)platform::remove_file(installer); });
    auto run_call = start_installer_run(installer, options.installer_timeout);
    auto ran = co_await run_call.wait();
    if (!ran.value) co_return Error("VA-vozez 安装任务失败：" + ran.failure.value_or("cancelled"));
    if (!*ran.value) co_return ran.value->error();
  }
  // Also reached when nothing was installed, so an up-to-date program still gets its profile
  // repaired and is launched.
  co_return co_await finish(kCvBuddyMissingAfterInstall);
}

asio::awaitable<Result<CvBuddyStatus>> install_cv_buddy(std::optional<std::string> access_token) {
  return install_cv_buddy(std::move(access_token), CvBuddyInstallOptions{});
}

}  // namespace corvane::client
