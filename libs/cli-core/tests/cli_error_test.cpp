/*
 * Pins down what users and scripts see of a failure: the code names and their numbers, the exit
 * status for each code, the printed lines, and how an error travels through nested calls. The
 * print test captures real output through a temporary file and compares it whole, so a changed
 * label or line end fails. The last test chains two small functions to show that an error made in
 * the inner one comes out of the outer one.
 */
#include "cli_core/cli_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli_core/cli_result.h"

namespace corvane::cvcli {
namespace {

TEST(ErrorCodeTest, NamesFollowTheFixedOrderAndReadBack) {
  EXPECT_EQ(error_code_name(ErrorCode::AUTH_NOT_LOGGED_IN), "AUTH_NOT_LOGGED_IN");
  EXPECT_EQ(error_code_name(ErrorCode::AUTH_BROKER_UNAVAILABLE), "AUTH_BROKER_UNAVAILABLE");
  EXPECT_EQ(static_cast<int>(ErrorCode::AUTH_BROKER_UNAVAILABLE), 5);
  EXPECT_EQ(static_cast<int>(ErrorCode::NET_ZITI_UNREACHABLE), 7);
  EXPECT_EQ(static_cast<int>(ErrorCode::CONFIG_MISSING), 25);
  EXPECT_EQ(error_code_name(ErrorCode::UNKNOWN_ERROR), "UNKNOWN_ERROR");
  // Codes must run from 0 to `kErrorCodeCount` - 1 without gaps, since each number in that range
  // is cast to a code and must survive the trip to its name and back.
  for (int i = 0; i < kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_from_name(error_code_name(code)), code);
  }
  // Names are matched with their case: the lower-case spelling finds no code.
  EXPECT_FALSE(error_code_from_name("auth_not_logged_in"));
}

// Every code with its exit status; success is 0.
TEST(ExitCodeTest, EveryCodeMapsToItsStatus) {
  const std::pair<ErrorCode, int> table[] = {
      {ErrorCode::AUTH_NOT_LOGGED_IN, 10},
      {ErrorCode::AUTH_LOGIN_FAILED, 1},
      {ErrorCode::AUTH_TOKEN_EXPIRED, 1},
      {ErrorCode::AUTH_TOKEN_REFRESH_FAILED, 1},
      {ErrorCode::AUTH_PERMISSION_DENIED, 1},
      {ErrorCode::AUTH_BROKER_UNAVAILABLE, 1},
      {ErrorCode::AUTH_BROKER_PROTOCOL_ERROR, 1},
      {ErrorCode::NET_ZITI_UNREACHABLE, 30},
      {ErrorCode::NET_SERVICE_UNHEALTHY, 30},
      {ErrorCode::NET_TIMEOUT, 30},
      {ErrorCode::FILE_NOT_FOUND, 40},
      {ErrorCode::FILE_UNSUPPORTED_TYPE, 40},
      {ErrorCode::FILE_TOO_LARGE, 40},
      {ErrorCode::FILE_READ_FAILED, 40},
      {ErrorCode::OCR_SUBMIT_FAILED, 1},
      {ErrorCode::OCR_PERMISSION_DENIED, 1},
      {ErrorCode::OCR_TASK_TIMEOUT, 1},
      {ErrorCode::OCR_TASK_FAILED, 1},
      {ErrorCode::OCR_RESULT_DOWNLOAD_FAILED, 1},
      {ErrorCode::ASR_SUBMIT_FAILED, 1},
      {ErrorCode::ASR_PERMISSION_DENIED, 1},
      {ErrorCode::ASR_TASK_TIMEOUT, 1},
      {ErrorCode::ASR_TASK_FAILED, 1},
      {ErrorCode::ASR_RESULT_DOWNLOAD_FAILED, 1},
      {ErrorCode::ASR_CANCEL_FAILED, 1},
      {ErrorCode::CONFIG_MISSING, 20},
      {ErrorCode::CONFIG_INVALID, 20},
      {ErrorCode::UNKNOWN_ERROR, 1},
  };
  // Stops when the numbers of rows and codes differ, so a code that is counted but has no row here
  // is noticed.
  ASSERT_EQ(std::size(table), static_cast<std::size_t>(kErrorCodeCount));
  for (const auto& [code, status] : table) {
    EXPECT_EQ(exit_code_for(code), status) << error_code_name(code);
  }
  EXPECT_EQ(kExitSuccess, 0);
}

std::string printed(const CliError& error) {
  std::FILE* file = std::tmpfile();
  print_cli_error(error, file);
  // A C stream opened for update needs a reposition between writing and reading, and reading must
  // start at the first byte.
  std::rewind(file);
  std::string text;
  char buffer[256];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

TEST(PrintCliErrorTest, ThreeLinesWithoutRequestIdAndFourWithOne) {
  CliError error(ErrorCode::AUTH_NOT_LOGGED_IN, "未登录", "请先执行 cvcli auth login");
  EXPECT_EQ(printed(error), "错误：未登录\n建议：请先执行 cvcli auth login\n错误码：AUTH_NOT_LOGGED_IN\n");

  CliError with_id = CliError(ErrorCode::OCR_TASK_FAILED, "任务失败", "请重试").with_request_id("req_0123");
  EXPECT_EQ(printed(with_id), "错误：任务失败\n建议：请重试\n错误码：OCR_TASK_FAILED\n请求编号：req_0123\n");

  // A present but empty request id still prints its line; texts are written as they are.
  CliError empty_id = CliError(ErrorCode::UNKNOWN_ERROR, "第一行\n第二行", "").with_request_id("");
  EXPECT_EQ(printed(empty_id), "错误：第一行\n第二行\n建议：\n错误码：UNKNOWN_ERROR\n请求编号：\n");
  EXPECT_EQ(cli_error_lines(empty_id), printed(empty_id));
}

CliResult<int> half(int value) {
  if (value % 2 != 0) return CliError(ErrorCode::UNKNOWN_ERROR, "odd", "even");
  return value / 2;
}

CliResult<int> quarter(int value) {
  CVCLI_TRY(int h, half(value));
  CVCLI_TRY(int q, half(h));
  return q;
}

TEST(CliResultTest, TryPassesTheErrorUpUnchanged) {
  EXPECT_EQ(*quarter(8), 2);
  // half(6) gives 3 and half(3) fails, so the error comes from the second CVCLI_TRY; 8 passes both
  // as 4, then 2.
  auto failed = quarter(6);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "odd");
}

}  // namespace
}  // namespace corvane::cvcli
