/*
 * Runs the OCR requests as coroutines and hands the blocking work (hashing, token, HTTP, upload)
 * to run_blocking. A submission passes through file check, hash, token, upload settings, encrypted
 * upload and submit, and the first step to fail ends it. One request id, made after the file
 * check, ties those requests together. Status and result reads share get_ocr_json; the Markdown
 * download fetches the result through it, picks an artifact name and then requests that artifact's
 * text itself.
 */
#include "ocr_client/ocr_requests.h"

#include "net/status_text.h"
#include "ocr_client/ocr_artifacts.h"
#include "service_client/gateway_reply.h"

namespace corvane::cvcli {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kSubmitSuggestion = "请确认生产 OCR 网关可访问，且 VPN/Ziti 已连接";
constexpr std::string_view kQuerySuggestion = "请确认 OCR 网关可访问";

// Takes the token and id as arguments so that the requests of one operation can share both; the
// submit adds its own extra headers on top.
net::Headers common_headers(const std::string& access_token, const std::string& request_id) {
  return net::Headers{{"Authorization", "Bearer " + access_token},
                      {"X-CV-Tool", std::string(kToolName)},
                      {"X-CV-Tool-Version", std::string(kToolVersion)},
                      {"X-CV-Request-Id", request_id}};
}

// Not a coroutine: the request travels inside the blocking job only.
auto send(const OcrClient& client, net::HttpRequest request) {
  request.keep_reply_on_body_failure = true;
  // The HTTP client value and the request are captured by value, so the job does not depend on the
  // caller's request variable.
  return run_blocking([http = client.http(), request = std::move(request)] { return http.send(request); });
}

// Keys stand in alphabetical order, which is also the order the tests expect in the compact text.
// The part count is left out: it goes into the local upload summary and is not sent.
Json submit_body(const uploader::UploadResult& upload) {
  return Json{{"auto_expand", true},
              {"formula_enable", true},
              {"lang_list", "ch"},
              {"mineru_backend", "hybrid-auto-engine"},
              {"mode", "parse"},
              {"parse_method", "auto"},
              {"provider_strategy", "mineru_primary"},
              {"table_enable", true},
              {"upload", Json{{"ciphertext_hash", upload.ciphertext_hash},
                              {"file_id", upload.file_id},
                              {"filename", upload.filename},
                              {"manifest_key", upload.manifest_key},
                              {"object_key", upload.object_key},
                              {"plaintext_hash", upload.plaintext_hash}}}};
}

}  // namespace

Json ocr_submit_answer(const OcrSubmission& submission, Json next) {
  return submission_answer(submission, std::move(next), serialize_upload_summary_value(submission.upload));
}

// `client` is a reference used across several suspensions, so the caller must keep it alive until
// the awaitable completes. `options` is taken by value and lives in the coroutine frame.
asio::awaitable<CliResult<OcrSubmission>> submit_ocr_document(const OcrClient& client,
                                                              OcrSubmitOptions options) {
  // Started before the file check, so the elapsed time also covers checking, hashing and fetching
  // the token.
  const auto started = std::chrono::steady_clock::now();
  // Runs ahead of the token and the network, so a bad file costs no request. No request id exists
  // yet, which is why this error carries none.
  CVCLI_CO_TRY_STATUS(check_document_file(options.file_path, client.ocr().max_upload_mb));
  const std::string request_id = new_request_id();
  // The lambda refers to `options` in the coroutine frame; this relies on the coroutine staying
  // suspended here until the job has returned.
  CVCLI_CO_TRY(std::string file_hash,
               *co_await run_blocking([&] { return file_sha256_label(options.file_path); }));
  const std::string file_name = file_display_name(options.file_path, "document");
  CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));
  const std::string& base_url = client.ocr().base_url;

  // Upload settings.
  net::HttpRequest settings_request;
  settings_request.url = join_url(base_url, kOcrUploadConfigPath);
  settings_request.headers = common_headers(token, request_id);
  auto settings_reply = *co_await send(client, std::move(settings_request));
  if (!settings_reply) {
    co_return gateway_transport_error(ErrorCode::OCR_SUBMIT_FAILED, "获取安全上传配置",
                                      settings_reply.error(), kSubmitSuggestion, request_id);
  }
  // Done before the strict read below, so that a refusal by the gateway is reported as one and not
  // as malformed settings.
  CVCLI_CO_TRY_STATUS(
      parse_gateway_response(GatewayService::ocr, *settings_reply, request_id, ErrorCode::OCR_SUBMIT_FAILED));
  // The settings are read strictly from the reply's own text (a key given twice is an error), not
  // from the value above, which keeps only the last of duplicate keys.
  auto settings = uploader::parse_secure_upload_config(reply_body_text(*settings_reply));
  if (!settings) {
    // Built by hand because the parser's error is not a CliError: its message is appended and the
    // request id attached here.
    co_return CliError(ErrorCode::OCR_SUBMIT_FAILED, "解析安全上传配置失败：" + settings.error().message(),
                       "请检查 OCR 网关 /v1/upload/config 返回结构")
        .with_request_id(request_id);
  }
  // `settings` is moved from here on; the upload uses the resolved copy.
  const uploader::SecureUploadConfig upload_config = resolve_service_url(std::move(*settings), base_url);

  // The encrypted upload, on the blocking pool.
  CVCLI_CO_TRY(const uploader::UploadResult upload,
               *co_await run_blocking([&]() -> CliResult<uploader::UploadResult> {
                 // Turns an exception thrown by the upload into an error value, so it takes the
                 // same early return as an ordinary upload error, which passes through as it is.
                 try {
                   return secure_upload_service_file(GatewayService::ocr, options.file_path, token,
                                                     upload_config, request_id, client.upload_options());
                 } catch (const std::exception& e) {
                   return CliError(ErrorCode::OCR_SUBMIT_FAILED,
                                   std::string("安全上传任务执行失败：") + e.what(), "请稍后重试");
                 }
               }));

  // The submit.
  net::HttpRequest submit;
  submit.method = "POST";
  // The route is the fixed constant; a configured submit_path has no effect on this request.
  submit.url = join_url(base_url, kOcrSubmitPath);
  submit.headers = common_headers(token, request_id);
  submit.headers.add("X-CV-Source", options.source);
  // The same value as `plaintext_hash` in the body, taken from the upload result. The label hashed
  // earlier from the file goes into the returned submission instead.
  submit.headers.add("X-CV-File-Hash", upload.plaintext_hash);
  submit.headers.add("Content-Type", "application/json");
  submit.body = to_compact_json(submit_body(upload));
  auto submit_reply = *co_await send(client, std::move(submit));
  if (!submit_reply) {
    co_return gateway_transport_error(ErrorCode::OCR_SUBMIT_FAILED, "提交加密 OCR 任务", submit_reply.error(),
                                      kSubmitSuggestion, request_id);
  }
  CVCLI_CO_TRY(const Json reply, parse_gateway_response(GatewayService::ocr, *submit_reply, request_id,
                                                        ErrorCode::OCR_SUBMIT_FAILED));
  // A successful reply is not enough: without a string id there is nothing to ask the status or
  // result with, so {"task_id":7} ends as a failure.
  auto task_id = extract_job_id(reply);
  if (!task_id) {
    co_return CliError(ErrorCode::OCR_SUBMIT_FAILED, "OCR 网关提交成功但响应缺少 job_id/task_id",
                       "请检查 OCR 网关接口契约")
        .with_request_id(request_id);
  }
  OcrSubmission submission;
  submission.request_id = request_id;
  submission.task_id = std::move(*task_id);
  submission.file_name = file_name;
  submission.file_hash = std::move(file_hash);
  // The mode is a constant; the other fields are copied from the upload result, so the summary
  // describes what was really uploaded.
  submission.upload = UploadSummary{"encrypted_cos",       upload.object_key,      upload.manifest_key,
                                    upload.plaintext_hash, upload.ciphertext_hash, upload.part_count};
  submission.elapsed = std::chrono::steady_clock::now() - started;
  co_return submission;
}

// The strings are taken by value because the coroutine may run after the caller's temporaries are
// gone; `client` must outlive it. The request id comes from the caller, which lets a longer
// operation such as the Markdown download use one id throughout.
asio::awaitable<CliResult<Json>> get_ocr_json(const OcrClient& client, std::string path,
                                              std::string request_id, std::string access_token,
                                              ErrorCode failure_code) {
  net::HttpRequest request;
  request.url = join_url(client.ocr().base_url, path);
  request.headers = common_headers(access_token, request_id);
  auto reply = *co_await send(client, std::move(request));
  // No reply at all is a transport failure. A reply with an error status is still a reply and is
  // judged by parse_gateway_response below.
  if (!reply) {
    co_return gateway_transport_error(failure_code, "请求 OCR 网关", reply.error(), kQuerySuggestion,
                                      request_id);
  }
  co_return parse_gateway_response(GatewayService::ocr, *reply, request_id, failure_code);
}

asio::awaitable<CliResult<Json>> fetch_ocr_result(const OcrClient& client, std::string task_id,
                                                  std::string request_id, std::string access_token) {
  // The id is encoded into the path as one segment, so "../x?y" becomes "..%2Fx%3Fy" and cannot
  // change the route or start a query.
  co_return co_await get_ocr_json(client, fill_task_path(client.ocr().result_path, task_id),
                                  std::move(request_id), std::move(access_token),
                                  ErrorCode::OCR_RESULT_DOWNLOAD_FAILED);
}

asio::awaitable<CliResult<Json>> fetch_ocr_status(const OcrClient& client, std::string task_id,
                                                  std::string request_id, std::string access_token) {
  // Differs from the result read in the configured path and in the failure code, which lets the
  // user tell a failed status query from a failed download.
  co_return co_await get_ocr_json(client, fill_task_path(client.ocr().status_path, task_id),
                                  std::move(request_id), std::move(access_token), ErrorCode::OCR_TASK_FAILED);
}

asio::awaitable<CliResult<std::string>> download_ocr_markdown(const OcrClient& client, std::string task_id) {
  // Serves both the result request and the artifact request, and goes into the errors built here.
  const std::string request_id = new_request_id();
  CVCLI_CO_TRY(const std::string token, *co_await run_blocking([&] { return client.access_token(); }));
  // `task_id`, `request_id` and `token` are passed as copies because the artifact request below
  // needs them again.
  CVCLI_CO_TRY(const Json result, co_await fetch_ocr_result(client, task_id, request_id, token));
  auto name = select_markdown_artifact(result);
  if (!name) {
    co_return CliError(ErrorCode::OCR_RESULT_DOWNLOAD_FAILED, "OCR 结果中没有 Markdown artifact",
                       "请确认服务端 MinerU 返回 mineru.md/full.md，或下载 JSON 结果查看 artifacts")
        .with_request_id(request_id);
  }
  net::HttpRequest request;
  // The name keeps its folder parts, and their slashes are encoded too: "out/mineru.md" for task
  // "t1" gives "/v1/results/t1/artifacts/out%2Fmineru.md".
  request.url = join_url(client.ocr().base_url, "/v1/results/" + task_id_segment(task_id) + "/artifacts/" +
                                                    percent_encode_segment(*name));
  request.headers = common_headers(token, request_id);
  auto reply = *co_await send(client, std::move(request));
  if (!reply) {
    co_return gateway_transport_error(ErrorCode::OCR_RESULT_DOWNLOAD_FAILED, "请求 OCR artifact",
                                      reply.error(), kQuerySuggestion, request_id);
  }
  // Read before the status is looked at, since the text serves both as the returned Markdown and
  // as the excerpt in the last error.
  std::string body = reply_body_text(*reply);
  // The artifact is plain text, not JSON, so this reply does not go through parse_gateway_response
  // and its statuses are sorted out here. 403 means the user lacks the OCR permission, while 401
  // means the token itself was refused.
  if (reply->status == 403) {
    co_return CliError(ErrorCode::OCR_PERMISSION_DENIED, "当前用户没有 OCR 使用权限",
                       "请联系管理员开通 OCR 权限")
        .with_request_id(request_id);
  }
  if (reply->status == 401) {
    co_return CliError(ErrorCode::AUTH_PERMISSION_DENIED, "OCR 网关拒绝当前 Token",
                       "请重新登录，或确认 Logto audience/scope 配置正确")
        .with_request_id(request_id);
  }
  if (reply->status >= 200 && reply->status <= 299) co_return body;
  // Reached by any other status outside 200 to 299; a missing artifact, for instance, gives a
  // message starting "OCR 网关返回 404 Not Found: " followed by the shortened body.
  co_return CliError(ErrorCode::OCR_RESULT_DOWNLOAD_FAILED,
                     "OCR 网关返回 " + net::status_text(reply->status) + ": " + truncate_body_500(body),
                     "请检查 OCR 网关状态和 artifact 名称")
      .with_request_id(request_id);
}

}  // namespace corvane::cvcli
