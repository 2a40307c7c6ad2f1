// What the desktop client tells the person when it ends before its window: a start-up failure
// (exit code 101) or a lost start-up arbitration (exit code 0). Each goes to standard error (for
// whoever started the client with a console or a pipe) and into the client's log
// (client_log_path(), opened for it when set-up has not opened it yet), and, unless the client
// runs its headless shell (which has no person at a screen), into a message box in Chinese that
// says what to do. A box nobody closes closes itself after the given time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvane::client {

inline constexpr std::chrono::milliseconds kStartupNoticeTimeout = std::chrono::minutes(10);
// Where a person gets the WebView2 runtime.
inline constexpr std::string_view kWebView2RuntimeAddress =
    "https://developer.microsoft.com/microsoft-edge/webview2/";
inline constexpr std::string_view kStartupNoticeTitle = "Corvane Zuro";
inline constexpr std::string_view kStartupLogTarget = "corvane_vpn_client::startup";

enum class ArbitrationLoss {
  another_account,   // the mutex exists and this account may not open it: another user's client
  another_instance,  // the mutex stayed owned for the whole wait: a client of another session, or one still
                     // starting
};

// The boxes' texts. A failure that names the missing WebView2 runtime gets the runtime's address;
// any other carries the failure's text (redacted, at most kNoticeFailureChars characters) and
// the log's path.
inline constexpr std::size_t kNoticeFailureChars = 1000;
std::string startup_failure_notice(std::string_view failure);
std::string arbitration_loss_notice(ArbitrationLoss loss);

// `show_box`: false for the headless shell.
void report_startup_failure(std::string_view failure, bool show_box, std::chrono::milliseconds box_timeout);
void report_arbitration_loss(ArbitrationLoss loss, bool show_box, std::chrono::milliseconds box_timeout);

}  // namespace corvane::client
