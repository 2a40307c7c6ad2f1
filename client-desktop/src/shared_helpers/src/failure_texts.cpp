/*
 * Builds error texts either by formatting the caller's error description into a fixed pattern or
 * by choosing between a supplied detail and a fixed sentence. The functions share no state and
 * return a new string, so they can be called in any order and the views passed in need to live
 * only for the call.
 */
#include "shared_helpers/failure_texts.h"

#include <fmt/format.h>

namespace corvane::client {

std::string tunnel_exited_during_startup_text(std::optional<std::string> detail) {
  // Only a missing detail selects the fixed sentence. A detail that is present but empty is
  // returned as an empty text.
  return detail ? std::move(*detail) : std::string("Ziti tunnel exited unexpectedly during startup");
}

std::string tunnel_failed_to_start_text(std::optional<std::string> detail) {
  return detail ? std::move(*detail) : std::string("Ziti tunnel failed to start");
}

std::string invalid_ziti_start_response_text(std::string_view e) {
  // The description is an argument and not part of the pattern, so braces inside it are copied as
  // they stand.
  return fmt::format("Invalid ziti_start response: {}", e);
}

std::string connect_lock_text(std::string_view e) {
  return fmt::format("Lock: {}", e);
}

std::string active_connection_lock_text(std::string_view e) {
  return fmt::format("Active connection lock poisoned: {}", e);
}

std::string vpn_state_lock_text(std::string_view e) {
  return fmt::format("Lock poisoned: {}", e);
}

std::string admin_stderr_task_text(std::string_view label, std::string_view e) {
  return fmt::format("{} stderr task: {}", label, e);
}

std::string admin_stderr_read_text(std::string_view label, std::string_view e) {
  return fmt::format("{} stderr: {}", label, e);
}

std::string tunnel_stderr_task_text(std::string_view e) {
  return fmt::format("stderr capture task: {}", e);
}

std::string tunnel_stderr_read_text(std::string_view e) {
  return fmt::format("read stderr: {}", e);
}

std::string cv_buddy_download_dir_inspect_text(std::string_view e) {
  return fmt::format("无法检查 VA-vozez 下载目录：{}", e);
}

std::string cv_buddy_download_dir_create_text(std::string_view e) {
  return fmt::format("无法创建 VA-vozez 下载目录：{}", e);
}

}  // namespace corvane::client
