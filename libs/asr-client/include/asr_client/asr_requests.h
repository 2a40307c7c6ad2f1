// The speech-recognition task operations: submit (check, label, upload settings, encrypted
// upload, submit), status, result and cancel. Every reply goes through parse_gateway_response;
// nothing is retried.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "asr_client/asr_client.h"
#include "cli_core/machine_records.h"
#include "cli_core/value_enums.h"
#include "uploader/upload_pipeline.h"

namespace corvane::cvcli {

struct AsrSubmitOptions {
  std::filesystem::path file_path;
  std::string source;  // X-CV-Source of the submit's two requests
  std::uint16_t num_speakers = 0;
  bool speaker = true;
  bool enable_lid = false;
  SpeakerBackend speaker_backend = SpeakerBackend::campplus;
  SegmentSource segment_source = SegmentSource::auto_detect;
};

struct AsrSubmission {
  std::string request_id;
  std::string task_id;
  std::string file_name;
  std::string file_hash;
  uploader::UploadResult upload;
  std::chrono::steady_clock::duration elapsed{};
};

// One request of a status, result or cancel query: own request id and token, source "cli".
boost::asio::awaitable<CliResult<Json>> send_asr_request(const AsrClient& client, std::string method,
                                                         std::string path, std::optional<Json> body,
                                                         ErrorCode default_code);

boost::asio::awaitable<CliResult<Json>> asr_status_request(const AsrClient& client, std::string task_id);
boost::asio::awaitable<CliResult<Json>> asr_result_request(const AsrClient& client, std::string task_id);
boost::asio::awaitable<CliResult<Json>> asr_cancel_request(const AsrClient& client, std::string task_id);

// The submit body (keys in ascending order on the wire).
Json asr_submit_body(const AsrSubmitOptions& options, const uploader::UploadResult& upload);

// The answer of a submission, for the command (`next` = asr_submit_next) and the MCP tool (`next`
// = the tool names): submit_result_value of the submission's fields, the whole upload result.
Json asr_submit_answer(const AsrSubmission& submission, Json next);

boost::asio::awaitable<CliResult<AsrSubmission>> submit_asr_task(const AsrClient& client,
                                                                 AsrSubmitOptions options);

}  // namespace corvane::cvcli
