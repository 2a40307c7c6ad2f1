// The command-line tool's single error record.
//
// Every failure of cvcli other than a rejected command line ends as one `CliError`: the
// configuration, sign-in, upload and service-client layers create it, the layers above pass it
// on unchanged, and only the command layer prints it (`print_cli_error`) and turns its code into
// the process exit code (`exit_code_for`). The MCP server wraps it as a tool error instead.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::cvcli {

// The 28 error codes in their fixed order. The text form of a code is exactly its name; there is
// no numeric form outside the process.
enum class ErrorCode : std::uint8_t {
  AUTH_NOT_LOGGED_IN,
  AUTH_LOGIN_FAILED,
  AUTH_TOKEN_EXPIRED,
  AUTH_TOKEN_REFRESH_FAILED,
  AUTH_PERMISSION_DENIED,
  AUTH_BROKER_UNAVAILABLE,
  AUTH_BROKER_PROTOCOL_ERROR,
  NET_ZITI_UNREACHABLE,
  NET_SERVICE_UNHEALTHY,
  NET_TIMEOUT,
  FILE_NOT_FOUND,
  FILE_UNSUPPORTED_TYPE,
  FILE_TOO_LARGE,
  FILE_READ_FAILED,
  OCR_SUBMIT_FAILED,
  OCR_PERMISSION_DENIED,
  OCR_TASK_TIMEOUT,
  OCR_TASK_FAILED,
  OCR_RESULT_DOWNLOAD_FAILED,
  ASR_SUBMIT_FAILED,
  ASR_PERMISSION_DENIED,
  ASR_TASK_TIMEOUT,
  ASR_TASK_FAILED,
  ASR_RESULT_DOWNLOAD_FAILED,
  ASR_CANCEL_FAILED,
  CONFIG_MISSING,
  CONFIG_INVALID,
  UNKNOWN_ERROR,
};

inline constexpr int kErrorCodeCount = 28;

// The code's name, e.g. "NET_ZITI_UNREACHABLE".
std::string_view error_code_name(ErrorCode code);

// The code whose name is `name` exactly, or nothing.
std::optional<ErrorCode> error_code_from_name(std::string_view name);

// Process exit statuses of cvcli.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitOther = 1;
inline constexpr int kExitNotLoggedIn = 10;
inline constexpr int kExitConfig = 20;
inline constexpr int kExitNetwork = 30;
inline constexpr int kExitInputFile = 40;

// 10 for AUTH_NOT_LOGGED_IN, 20 for the CONFIG_ codes, 30 for the NET_ codes, 40 for the FILE_
// codes, 1 for every other code.
int exit_code_for(ErrorCode code);

class CliError {
 public:
  // Both texts are named by the creator (fixed or already formatted); no request id.
  CliError(ErrorCode code, std::string message, std::string suggestion)
      : code_(code), message_(std::move(message)), suggestion_(std::move(suggestion)) {}

  ErrorCode code() const noexcept { return code_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& suggestion() const noexcept { return suggestion_; }
  // The request id of the failed gateway call; set only by the service clients.
  const std::optional<std::string>& request_id() const noexcept { return request_id_; }

  void set_request_id(std::string request_id) { request_id_ = std::move(request_id); }
  CliError&& with_request_id(std::string request_id) && {
    request_id_ = std::move(request_id);
    return std::move(*this);
  }

  friend bool operator==(const CliError&, const CliError&) = default;

 private:
  ErrorCode code_;
  std::string message_;
  std::string suggestion_;
  std::optional<std::string> request_id_;
};

// The error lines, each with its own write and flush: "错误：" message, "建议：" suggestion,
// "错误码：" code name and, only with a request id, "请求编号：" request id. Write failures
// (a closed pipe) are ignored.
void print_cli_error(const CliError& error, std::FILE* stream = stderr);

// The same lines as one text.
std::string cli_error_lines(const CliError& error);

}  // namespace corvane::cvcli
