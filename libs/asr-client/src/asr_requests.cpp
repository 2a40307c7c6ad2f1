/*
 * Runs the gateway operations for speech-recognition tasks as coroutines, with token, file and
 * network work moved to blocking jobs. Status, result and cancel differ only in method, path and
 * error code and share send_asr_request. A submission is a fixed chain in which each step needs
 * the one before: check and hash the file, get a token, fetch the upload settings, upload, then
 * submit the upload's result. The first failure ends the chain and is returned as the error.
 */
#include "asr_client/asr_requests.h"

#include "service_client/gateway_reply.h"

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;

// Not a coroutine: the request travels inside the blocking job only.
auto send(const AsrClient& client, net::HttpRequest request) {
  request.keep_reply_on_body_failure = true;
  // The job owns its copy of the HTTP client and the moved request, so it does not depend on the
  // caller's variables.
  return run_blocking([http = client.http(), request = std::move(request)] { return http.send(request); });
}

// Shared by the queries and both requests of a submission, so that they carry the same header set.
// It sets no body; set_json_body adds one together with its content type.
net::HttpRequest gateway_request(const AsrClient& client, std::string method, std::string_view path,
                                 const std::string& token, const std::string& request_id,
                                 std::string_view source) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = join_url(client.asr().base_url, path);
  request.headers.add("Authorization", "Bearer " + token);
  for (const auto& [name, value] : asr_request_headers(request_id, source)) request.headers.add(name, value);
  return request;
}

void set_json_body(net::HttpRequest& request, const Json& body) {
  request.headers.add("Content-Type", "application/json");
  request.body = to_compact_json(body);
}

}  // namespace

// The strings and the body are taken by value because the coroutine keeps using them after it
// suspends. The client is only referenced and must outlive the awaited call.
asio::awaitable<CliResult<Json>> send_asr_request(const AsrClient& client, std::string method,
                                                  std::string path, std::optional<Json> body,
                                                  ErrorCode default_code) {
  const std::string request_id = new_request_id();
  // Capturing by reference works here because this coroutine stays suspended, with its frame
  // alive, until the job is done.
  CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));
  // Anything other than exactly "POST" goes out as GET.
  net::HttpRequest request =
      gateway_request(client, method == "POST" ? "POST" : "GET", path, token, request_id, "cli");
  if (body) set_json_body(request, *body);
  auto reply = *co_await send(client, std::move(request));
  // Only a request that got no reply ends here. Once there is a reply, parse_gateway_response
  // decides between value and error, with the same request id.
  if (!reply) co_return asr_unreachable_error(default_code, "访问 ASR 网关", reply.error(), request_id);
  co_return parse_gateway_response(GatewayService::asr, *reply, request_id, default_code);
}

asio::awaitable<CliResult<Json>> asr_status_request(const AsrClient& client, std::string task_id) {
  co_return co_await send_asr_request(client, "GET", fill_task_path(client.asr().status_path, task_id),
                                      std::nullopt, ErrorCode::ASR_TASK_FAILED);
}

asio::awaitable<CliResult<Json>> asr_result_request(const AsrClient& client, std::string task_id) {
  co_return co_await send_asr_request(client, "GET", fill_task_path(client.asr().result_path, task_id),
                                      std::nullopt, ErrorCode::ASR_RESULT_DOWNLOAD_FAILED);
}

// A POST without a body, and therefore without a Content-Type header.
asio::awaitable<CliResult<Json>> asr_cancel_request(const AsrClient& client, std::string task_id) {
  co_return co_await send_asr_request(client, "POST", fill_task_path(client.asr().cancel_path, task_id),
                                      std::nullopt, ErrorCode::ASR_CANCEL_FAILED);
}

Json asr_submit_body(const AsrSubmitOptions& options, const uploader::UploadResult& upload) {
  // With speaker separation off, a requested count is dropped: speaker = false and num_speakers =
  // 4 send 0. The same number goes out under both num_speakers and speaker_count.
  const std::uint16_t speakers = options.speaker ? options.num_speakers : 0;
  return Json{{"enable_lid", options.enable_lid},
              {"hotwords", ""},
              {"num_speakers", speakers},
              {"speaker_backend", std::string(enum_word(options.speaker_backend))},
              {"speaker_count", speakers},
              {"speaker_enabled", options.speaker},
              {"speaker_segment_source", std::string(enum_word(options.segment_source))},
              {"upload", Json(uploader::to_json(upload))}};
}

Json asr_submit_answer(const AsrSubmission& submission, Json next) {
  return submission_answer(submission, std::move(next), Json(uploader::to_json(submission.upload)));
}

asio::awaitable<CliResult<AsrSubmission>> submit_asr_task(const AsrClient& client, AsrSubmitOptions options) {
  // Taken before the file check, so that the elapsed time also covers hashing, token and upload.
  const auto started = std::chrono::steady_clock::now();
  const AsrConfig& asr = client.asr();
  // A file that fails the check costs no token and no request.
  CVCLI_CO_TRY_STATUS(check_media_file(options.file_path, asr.max_upload_mb));
  // One id for the whole submission: both requests, the upload and the errors built here carry it,
  // which ties them together. The queries make a new one for each call.
  const std::string request_id = new_request_id();
  const std::string file_name = file_display_name(options.file_path, "audio");
  CVCLI_CO_TRY(std::string file_hash,
               *co_await run_blocking([&] { return file_sha256_label(options.file_path); }));
  // Fetched once and used for the settings, the upload and the submit.
  CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));

  // Upload settings.
  net::HttpRequest settings_request =
      gateway_request(client, "GET", asr.upload_config_path, token, request_id, options.source);
  auto settings_reply = *co_await send(client, std::move(settings_request));
  if (!settings_reply) {
    co_return asr_unreachable_error(ErrorCode::ASR_SUBMIT_FAILED, "获取 ASR 安全上传配置",
                                    settings_reply.error(), request_id);
  }
  // Only the verdict matters here: an error reply ends the submission, and the parsed value is
  // dropped.
  CVCLI_CO_TRY_STATUS(
      parse_gateway_response(GatewayService::asr, *settings_reply, request_id, ErrorCode::ASR_SUBMIT_FAILED));
  // The settings are read strictly from the reply's own text (a key given twice is an error), not
  // from the value above, which keeps only the last of duplicate keys.
  auto settings = uploader::parse_secure_upload_config(reply_body_text(*settings_reply));
  if (!settings) {
    co_return CliError(ErrorCode::ASR_SUBMIT_FAILED,
                       "解析 ASR 安全上传配置失败：" + settings.error().message(),
                       "请检查 ASR 网关上传配置契约")
        .with_request_id(request_id);
  }
  const uploader::SecureUploadConfig upload_config = resolve_service_url(std::move(*settings), asr.base_url);

  // The encrypted upload, on the blocking pool.
  CVCLI_CO_TRY(uploader::UploadResult upload,
               *co_await run_blocking([&]() -> CliResult<uploader::UploadResult> {
                 // Turns a thrown standard exception into an ordinary error that carries the
                 // request id, so the caller handles it like other upload failures.
                 try {
                   return secure_upload_service_file(GatewayService::asr, options.file_path, token,
                                                     upload_config, request_id, client.upload_options());
                 } catch (const std::exception& e) {
                   return CliError(ErrorCode::ASR_SUBMIT_FAILED,
                                   std::string("ASR 安全上传任务执行失败：") + e.what(), "请稍后重试")
                       .with_request_id(request_id);
                 }
               }));

  // The submit.
  net::HttpRequest submit =
      gateway_request(client, "POST", asr.submit_path, token, request_id, options.source);
  // The body contains the upload's result, so it cannot be built before the upload has succeeded.
  set_json_body(submit, asr_submit_body(options, upload));
  auto submit_reply = *co_await send(client, std::move(submit));
  if (!submit_reply) {
    co_return asr_unreachable_error(ErrorCode::ASR_SUBMIT_FAILED, "提交 ASR 任务", submit_reply.error(),
                                    request_id);
  }
  CVCLI_CO_TRY(const Json reply, parse_gateway_response(GatewayService::asr, *submit_reply, request_id,
                                                        ErrorCode::ASR_SUBMIT_FAILED));
  auto task_id = extract_task_id(reply);
  // An accepted reply without an id is still a failure, because status, result and cancel all need
  // the id in their path. By now the file has been uploaded.
  if (!task_id) {
    co_return CliError(ErrorCode::ASR_SUBMIT_FAILED, "ASR 提交响应缺少 task_id/job_id",
                       "请检查 ASR 网关接口契约")
        .with_request_id(request_id);
  }
  AsrSubmission submission;
  submission.request_id = request_id;
  submission.task_id = std::move(*task_id);
  submission.file_name = file_name;
  submission.file_hash = std::move(file_hash);
  // The upload result and the hash are moved only now, after their last use; the submit body above
  // still needed the upload.
  submission.upload = std::move(upload);
  // Ends when the gateway has accepted the task; the recognition itself is not included.
  submission.elapsed = std::chrono::steady_clock::now() - started;
  co_return submission;
}

}  // namespace corvane::cvcli
