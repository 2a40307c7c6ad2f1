#include "app/startup_notice.h"

#include <cstdio>

#include "app/client_setup.h"
#include "base/redaction.h"
#include "base/utf8.h"
#include "files/logging.h"
#include "platform/message_box.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/window_host.h"

namespace corvane::client {
namespace {

void tell_person(std::string text, bool show_box, std::chrono::milliseconds box_timeout) {
  if (!show_box) return;
  platform::MessageBoxContent box{std::string(kStartupNoticeTitle), std::move(text),
                                  platform::MessageBoxKind::error};
  if (Status shown = platform::show_message_box(box, box_timeout); !shown) {
    log_warn(kStartupLogTarget, "the start-up notice could not be shown",
             {text_field("error", shown.error().message())});
  }
}

}  // namespace

std::string startup_failure_notice(std::string_view failure) {
  if (failure.find(platform::kWebViewRuntimeMissing) != std::string_view::npos) {
    return "Corvane Zuro 无法启动：这台电脑没有安装 Microsoft Edge WebView2 运行时，Corvane Zuro "
           "的窗口需要它。\n\n"
           "请从 " +
           std::string(kWebView2RuntimeAddress) +
           " 下载并安装 WebView2 运行时（常青版），或请 IT 为这台电脑安装，然后重新打开 Corvane Zuro。";
  }
  return "Corvane Zuro 启动失败：\n" + truncate_chars(redact_sensitive_line(failure), kNoticeFailureChars) +
         "\n\n请重新打开 Corvane Zuro；如果仍然失败，请联系 IT，并提供日志文件：\n" +
         platform::path_text(client_log_path());
}

std::string arbitration_loss_notice(ArbitrationLoss loss) {
  if (loss == ArbitrationLoss::another_account) {
    return "Corvane Zuro 正由这台电脑上的另一位用户运行。同一台电脑同一时间只能运行一个 Corvane Zuro。\n\n"
           "请等对方退出 Corvane Zuro（或注销），然后重新打开。";
  }
  return "Corvane Zuro "
         "已在这台电脑上运行（可能在另一个登录会话中，或正在启动）。同一台电脑同一时间只能运行一个 Corvane "
         "Zuro。\n\n"
         "请使用已经打开的 Corvane Zuro，或先在另一个会话中退出它，然后重新打开。";
}

void report_startup_failure(std::string_view failure, bool show_box, std::chrono::milliseconds box_timeout) {
  platform::write_standard_text(stderr, std::string(failure) + "\n");
  start_client_logging();
  log_error(kStartupLogTarget, "the client could not start", {text_field("error", failure)});
  tell_person(startup_failure_notice(failure), show_box, box_timeout);
}

void report_arbitration_loss(ArbitrationLoss loss, bool show_box, std::chrono::milliseconds box_timeout) {
  const std::string reason = loss == ArbitrationLoss::another_account
                                 ? "another account's client holds the start-up mutex"
                                 : "another client held the start-up mutex for the whole wait";
  platform::write_standard_text(
      stderr, "Corvane Zuro is already running on this computer (" + reason + "); this launch ends\n");
  start_client_logging();
  log_warn(kStartupLogTarget, "the start-up arbitration was lost", {text_field("reason", reason)});
  tell_person(arbitration_loss_notice(loss), show_box, box_timeout);
}

}  // namespace corvane::client
