// Fixed failure texts that several areas attach to their errors. {e} is the underlying error's
// description (for a lock whose last holder failed, the lock's failure text).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::client {

// Connect flow.
// The detail text of an unexpected tunnel exit during start-up, or the fixed text when none.
std::string tunnel_exited_during_startup_text(std::optional<std::string> detail);
// The detail text of a failed tunnel start, or the fixed text when none.
std::string tunnel_failed_to_start_text(std::optional<std::string> detail);
std::string invalid_ziti_start_response_text(std::string_view e);  // "Invalid ziti_start response: {e}"
std::string connect_lock_text(std::string_view e);                 // "Lock: {e}"

// Connect and VPN-state commands.
std::string active_connection_lock_text(std::string_view e);  // "Active connection lock poisoned: {e}"
inline constexpr std::string_view kConnectJoinLostGeneration =
    "VPN connection join lost its active generation";
std::string vpn_state_lock_text(std::string_view e);  // "Lock poisoned: {e}"

// Helper administration runner.
std::string admin_stderr_task_text(std::string_view label, std::string_view e);  // "{label} stderr task: {e}"
std::string admin_stderr_read_text(std::string_view label, std::string_view e);  // "{label} stderr: {e}"

// Tunnel-program runner.
std::string tunnel_stderr_task_text(std::string_view e);  // "stderr capture task: {e}"
std::string tunnel_stderr_read_text(std::string_view e);  // "read stderr: {e}"

// Assistant application installer.
inline constexpr std::string_view kCvBuddyMissingAfterInstall = "VA-vozez 安装完成后仍未找到主程序";
inline constexpr std::string_view kCvBuddyUnavailableAfterVersionCheck = "VA-vozez 主程序在版本检查后不可用";
std::string cv_buddy_download_dir_inspect_text(std::string_view e);  // "无法检查 VA-vozez 下载目录：{e}"
std::string cv_buddy_download_dir_create_text(std::string_view e);  // "无法创建 VA-vozez 下载目录：{e}"

// Local model proxy failures answered to the AI tool.
struct LlmProxyFailure {
  std::string_view code;
  std::string_view message;
  int http_status;
};
// The proxy's settings lock's last holder failed.
inline constexpr LlmProxyFailure kLlmClientStateInvalid{"LLM_CLIENT_STATE_INVALID", "客户端设置不可用", 503};
// The proxy has no device-assertion client (logged first with kLlmAssertionClientUnavailableLog).
inline constexpr LlmProxyFailure kLlmClientUnavailable{"LLM_CLIENT_UNAVAILABLE", "模型网络组件初始化失败",
                                                       503};
inline constexpr std::string_view kLlmAssertionClientUnavailableLog =
    "LLM device assertion client unavailable";

}  // namespace corvane::client
