/*
 * Turns a `CliError` into what the user and the calling shell see: a stable name, an exit code and
 * a short labelled text. The names live in one table indexed by the code's numeric value, which
 * serves lookups in both directions. The labelled lines are built by one shared helper, so
 * printing to a stream and returning a string give the same text. No state is kept between calls.
 */
#include "cli_core/cli_error.h"

#include <array>
#include <vector>

#include "platform/process.h"

namespace corvane::cvcli {
namespace {

// Entries must stand in the order of the `ErrorCode` enumerators, because a code's value is its
// index here. A swapped pair would still compile and give both codes the wrong name.
constexpr std::array<std::string_view, kErrorCodeCount> kErrorCodeNames = {
    "AUTH_NOT_LOGGED_IN",
    "AUTH_LOGIN_FAILED",
    "AUTH_TOKEN_EXPIRED",
    "AUTH_TOKEN_REFRESH_FAILED",
    "AUTH_PERMISSION_DENIED",
    "AUTH_BROKER_UNAVAILABLE",
    "AUTH_BROKER_PROTOCOL_ERROR",
    "NET_ZITI_UNREACHABLE",
    "NET_SERVICE_UNHEALTHY",
    "NET_TIMEOUT",
    "FILE_NOT_FOUND",
    "FILE_UNSUPPORTED_TYPE",
    "FILE_TOO_LARGE",
    "FILE_READ_FAILED",
    "OCR_SUBMIT_FAILED",
    "OCR_PERMISSION_DENIED",
    "OCR_TASK_TIMEOUT",
    "OCR_TASK_FAILED",
    "OCR_RESULT_DOWNLOAD_FAILED",
    "ASR_SUBMIT_FAILED",
    "ASR_PERMISSION_DENIED",
    "ASR_TASK_TIMEOUT",
    "ASR_TASK_FAILED",
    "ASR_RESULT_DOWNLOAD_FAILED",
    "ASR_CANCEL_FAILED",
    "CONFIG_MISSING",
    "CONFIG_INVALID",
    "UNKNOWN_ERROR",
};

// Ties the table's length to the enumeration: a code added before UNKNOWN_ERROR stops the build
// until the count is raised too.
static_assert(static_cast<int>(ErrorCode::UNKNOWN_ERROR) + 1 == kErrorCodeCount);

constexpr std::string_view kMessageLabel = "错误：";
constexpr std::string_view kSuggestionLabel = "建议：";
constexpr std::string_view kCodeLabel = "错误码：";
constexpr std::string_view kRequestIdLabel = "请求编号：";

// The three or four lines, each ending with a line feed.
std::vector<std::string> error_lines(const CliError& error) {
  auto line = [](std::string_view label, std::string_view value) {
    std::string text;
    text.reserve(label.size() + value.size() + 1);
    text.append(label).append(value).push_back('\n');
    return text;
  };
  std::vector<std::string> lines;
  lines.push_back(line(kMessageLabel, error.message()));
  lines.push_back(line(kSuggestionLabel, error.suggestion()));
  lines.push_back(line(kCodeLabel, error_code_name(error.code())));
  if (error.request_id()) lines.push_back(line(kRequestIdLabel, *error.request_id()));
  return lines;
}

}  // namespace

// A value outside the table, including a negative one, which turns into a huge index, yields
// UNKNOWN_ERROR instead of a read past the end.
std::string_view error_code_name(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  if (index >= kErrorCodeNames.size()) return "UNKNOWN_ERROR";
  return kErrorCodeNames[index];
}

std::optional<ErrorCode> error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kErrorCodeNames.size(); ++i) {
    if (kErrorCodeNames[i] == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

// Among the AUTH_ codes only a missing sign-in has its own exit code; AUTH_TOKEN_EXPIRED, for one,
// falls to `default`. So does a newly added code until it gets a case.
int exit_code_for(ErrorCode code) {
  switch (code) {
    case ErrorCode::AUTH_NOT_LOGGED_IN:
      return kExitNotLoggedIn;
    case ErrorCode::CONFIG_MISSING:
    case ErrorCode::CONFIG_INVALID:
      return kExitConfig;
    case ErrorCode::NET_ZITI_UNREACHABLE:
    case ErrorCode::NET_SERVICE_UNHEALTHY:
    case ErrorCode::NET_TIMEOUT:
      return kExitNetwork;
    case ErrorCode::FILE_NOT_FOUND:
    case ErrorCode::FILE_UNSUPPORTED_TYPE:
    case ErrorCode::FILE_TOO_LARGE:
    case ErrorCode::FILE_READ_FAILED:
      return kExitInputFile;
    default:
      return kExitOther;
  }
}

void print_cli_error(const CliError& error, std::FILE* stream) {
  for (const std::string& line : error_lines(error)) platform::write_standard_text(stream, line);
}

std::string cli_error_lines(const CliError& error) {
  std::string text;
  for (const std::string& line : error_lines(error)) text += line;
  return text;
}

}  // namespace corvane::cvcli
