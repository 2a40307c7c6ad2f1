// The OCR task requests: submit a document (check, label, upload settings, encrypted upload,
// submit), one authenticated JSON GET (job status and result), the JSON result and the
// Markdown result artifact. Every failure ends as one `CliError`; nothing is retried.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "cli_core/cli_result.h"
#include "cli_core/machine_records.h"
#include "ocr_client/ocr_client.h"

namespace corvane::cvcli {

struct OcrSubmitOptions {
  std::filesystem::path file_path;
  std::string source;  // X-CV-Source: "cli" by default, "mcp" from the MCP tools
  std::string format;  // "json" or "markdown"; carried, not sent
};

struct OcrSubmission {
  std::string request_id;
  std::string task_id;
  std::string file_name;
  std::string file_hash;  // "sha256:..."
  UploadSummary upload;
  std::chrono::steady_clock::duration elapsed{};
};

// The fixed routes of the OCR gateway.
inline constexpr std::string_view kOcrUploadConfigPath = "/v1/upload/config";
inline constexpr std::string_view kOcrSubmitPath = "/v1/documents-cos";

// The answer of a submission, for the command (`next` = ocr_submit_next) and the MCP tool (`next`
// = the tool names): submit_result_value of the submission's fields.
Json ocr_submit_answer(const OcrSubmission& submission, Json next);

boost::asio::awaitable<CliResult<OcrSubmission>> submit_ocr_document(const OcrClient& client,
                                                                     OcrSubmitOptions options);

// GET of the path under the base URL with the four common headers; the reply through
// parse_gateway_response with `failure_code`.
boost::asio::awaitable<CliResult<Json>> get_ocr_json(const OcrClient& client, std::string path,
                                                     std::string request_id, std::string access_token,
                                                     ErrorCode failure_code);

// The configured result path for the task, OCR_RESULT_DOWNLOAD_FAILED.
boost::asio::awaitable<CliResult<Json>> fetch_ocr_result(const OcrClient& client, std::string task_id,
                                                         std::string request_id, std::string access_token);

// The configured status path for the task, OCR_TASK_FAILED.
boost::asio::awaitable<CliResult<Json>> fetch_ocr_status(const OcrClient& client, std::string task_id,
                                                         std::string request_id, std::string access_token);

// The task's Markdown artifact text (own request id and token).
boost::asio::awaitable<CliResult<std::string>> download_ocr_markdown(const OcrClient& client,
                                                                     std::string task_id);

}  // namespace corvane::cvcli
