// What the OCR and speech-recognition clients share: the tool's request headers, service request
// ids, gateway URLs, task paths, the input-file checks and label, and the source of their access
// tokens. Their blocking work runs through service_client/blocking_work.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.h"
#include "cli_core/cli_result.h"
#include "cli_core/config.h"
#include "cli_core/machine_records.h"
#include "service_client/blocking_work.h"
#include "uploader/secure_upload.h"

namespace corvane::cvcli {

inline constexpr std::string_view kToolName = "cvcli";
inline constexpr std::string_view kToolVersion = "0.5.7";

// The whole-request time-out of the service clients is never below this.
inline constexpr std::uint64_t kServiceTimeoutFloorSeconds = 60;

enum class GatewayService { ocr, asr };

// Supplies a bearer access token for a gateway (blocking). The command layer backs it with the
// sign-in client; tests pass a fixed token or a failure. Its error is returned unchanged.
using AccessTokenSource = std::function<CliResult<std::string>(GatewayService)>;

// Builds the token source for a configuration (the sign-in client); its error (CONFIG_MISSING,
// CONFIG_INVALID) is the service client's construction error.
using AccessTokenSourceFactory = std::function<CliResult<AccessTokenSource>(const Config&)>;

// What a service client needs beyond the configuration.
struct ServiceClientDeps {
  AccessTokenSourceFactory make_token_source;
  // Where the encrypted upload stores its objects and how long its requests may take.
  uploader::SecureUploadOptions upload;
};

// "req_" followed by the 32 lower-case hexadecimal digits of a fresh version-4 UUID.
std::string new_request_id();

// The base with every trailing "/" removed, one "/", the path with every leading "/" removed.
std::string join_url(std::string_view base, std::string_view path);

// `auth_url` unchanged when it starts with "http://" or "https://", else joined to the base.
uploader::SecureUploadConfig resolve_service_url(uploader::SecureUploadConfig config,
                                                 std::string_view base_url);

// The task id as one path segment: every byte but ASCII letters, digits and "-._~" percent-
// encoded, and an id made only of one or two full stops encoded whole, so that no id can reach
// another route.
std::string task_id_segment(std::string_view task_id);

// The path template with every "{task_id}" replaced by `task_id_segment(task_id)`.
std::string fill_task_path(std::string_view path_template, std::string_view task_id);

// The last component of the path when it exists and is valid UTF-8, else `fallback`.
std::string file_display_name(const std::filesystem::path& path, std::string_view fallback);

// The file's extension as the checks see it: the text after the last "." of the file name;
// none when the name has no "." or its only "." is the first character.
std::optional<std::string> file_extension(const std::filesystem::path& path);

// Texts of one service's input check.
struct InputCheckTexts {
  std::string_view not_found_message;
  std::string_view not_found_suggestion;
  std::string_view not_a_file_suggestion;
  std::string_view unsupported_suggestion;
};

// Metadata readable, a regular file (not a folder or link), at most max_upload_mb MiB, an
// accepted extension (ASCII-lower-cased); the first failure, without request id.
CliStatus check_input_file(const std::filesystem::path& path, std::uint64_t max_upload_mb,
                           std::span<const std::string_view> accepted, const InputCheckTexts& texts);

// "sha256:" and the 64 lower-case hexadecimal digits of the file's SHA-256, read in pieces.
// FILE_READ_FAILED "读取文件失败：{e}" / "请检查文件权限" when it cannot be read.
CliResult<std::string> file_sha256_label(const std::filesystem::path& path);

// The state text of a task reply: "status" when present, else "state"; lower-cased when it is a
// JSON string, none otherwise (also for a reply that is not an object).
std::optional<std::string> task_status_text(const Json& reply);

// The text of the first present key among `keys`: a string as it is, another value as its compact
// JSON text; `fallback` when none is present.
std::string first_present_text(const Json& reply, std::initializer_list<std::string_view> keys,
                               std::string_view fallback);

// The first of `keys` whose value is a JSON string.
std::optional<std::string> first_string_member(const Json& reply,
                                               std::initializer_list<std::string_view> keys);

// The answer of a submission (OcrSubmission, AsrSubmission: request_id, task_id, file_name,
// file_hash, elapsed) with the service's `next` and upload values: submit_result_value.
template <typename Submission>
Json submission_answer(const Submission& submission, Json next, Json upload) {
  SubmitResult result;
  result.elapsed_seconds = std::chrono::duration<double>(submission.elapsed).count();
  result.file_hash = submission.file_hash;
  result.next = std::move(next);
  result.request_id = submission.request_id;
  result.source_file = submission.file_name;
  result.task_id = submission.task_id;
  result.upload = std::move(upload);
  return submit_result_value(result);
}

}  // namespace corvane::cvcli
