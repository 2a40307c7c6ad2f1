// The machine-readable records of the command-line tool and how their JSON text is written.
//
// Two kinds of object: value objects (assembled at run time, or parsed from a gateway reply),
// whose keys print in ascending byte order at every level (`Json`), and records
// written field by field in declaration order (`OrderedJson`): the output envelope
// with the error body inside it, and the configuration rendering. Pretty text indents two
// spaces, writes Chinese text and "/" unescaped and whole floating-point values as "3.0"
// (`to_pretty_json` of base/json.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli_core/cli_error.h"
#include "cli_core/config.h"

namespace corvane::cvcli {

// The JSON error object of a `CliError`.
struct ErrorBody {
  std::string code;  // the code's name
  std::string message;
  std::string suggestion;
  std::optional<std::string> request_id;

  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

// The code's name and copies of the texts; the error stays with the caller.
ErrorBody error_body_from(const CliError& error);

// As a value object: keys print as code, message, request_id, suggestion; request_id is null
// when absent (always present).
Json serialize_error_body_value(const ErrorBody& body);

// As a record member: code, message, suggestion, request_id in that order.
OrderedJson error_body_record(const ErrorBody& body);

// The machine output of OCR runs and OCR failure reports.
struct OutputEnvelope {
  bool success = false;
  std::string request_id;              // "req_" and 32 lower-case hexadecimal digits
  std::optional<std::string> task_id;  // null when no task was created
  std::string source_file;
  std::string file_hash;  // "sha256:..." or empty
  std::string format;     // "json" or "markdown"
  std::optional<Json> result;
  std::vector<std::string> warnings;
  std::optional<ErrorBody> error;
};

// Pretty text of the envelope, members success, request_id, task_id, source_file, file_hash,
// format, result, warnings, error.
std::string serialize_output_envelope(const OutputEnvelope& envelope);

// The outcome of an OCR upload, as the `upload` member of an OCR submit result.
struct UploadSummary {
  std::string mode;  // "encrypted_cos"
  std::string object_key;
  std::string manifest_key;
  std::string plaintext_hash;
  std::string ciphertext_hash;
  std::uint64_t part_count = 0;
};

// A value object: ciphertext_hash, manifest_key, mode, object_key, part_count, plaintext_hash.
Json serialize_upload_summary_value(const UploadSummary& summary);

// The answer of `ocr submit` and `asr submit` (success true, status "submitted").
struct SubmitResult {
  double elapsed_seconds = 0;  // written with full precision, 3.0 for whole seconds
  std::string file_hash;
  Json next;  // {"result": ..., "status": ...}
  std::string request_id;
  std::string source_file;
  std::string task_id;
  Json upload;  // UploadSummary value (OCR) or the whole upload result (ASR)
};

Json submit_result_value(const SubmitResult& result);

// The `next` member of a command-line submit result: "cvcli ocr status <id>" and
// "cvcli ocr result <id> --output result.json"; for ASR "cvcli asr ..." with transcript.json.
Json ocr_submit_next(std::string_view task_id);
Json asr_submit_next(std::string_view task_id);

// The JSON answer of `ocr result`: error null, format "json", result, success true, task_id.
Json ocr_result_object_value(std::string_view task_id, Json result);

// The configuration rendering of `config show`: every field in declaration order.
OrderedJson config_record(const Config& config);
std::string serialize_config(const Config& config);

}  // namespace corvane::cvcli
