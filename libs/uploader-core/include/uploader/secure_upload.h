// The secure-upload step of the OCR and speech-recognition clients: everything from the input
// file and the gateway's upload settings to the `UploadResult` that the submit request carries.
//
// It checks the file, decodes the three upload keys, asks the upload-session service for a
// session (with the service's access token), creates the sessions folder under the tool's
// configuration folder, and runs the encrypted upload against the granted bucket. Every failure
// ends as the tool's error record with the service's submit-failure code.
//
// Blocking: call it on a worker thread of the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli_core/cli_result.h"
#include "uploader/cos_client.h"
#include "uploader/upload_auth_client.h"
#include "uploader/upload_pipeline.h"

namespace corvane::uploader {

// The upload settings that the OCR or speech gateway returns before every upload.
struct SecureUploadConfig {
  std::string auth_url;
  std::string wrapping_key_hex;
  std::string manifest_key_hex;
  std::string state_key_hex;
  std::optional<std::uint64_t> part_size;  // none: 8 MiB
};

// Reads the gateway's JSON object: the five keys, others skipped, a key twice refused.
Result<SecureUploadConfig> parse_secure_upload_config(std::string_view json);

enum class UploadService { ocr, asr };

// Supplies the service's access token for the upload-session request; its error ends the upload
// unchanged. (The sign-in client provides it; tests pass a fixed token.)
using UploadTokenSource = std::function<cvcli::CliResult<std::string>()>;

struct SecureUploadOptions {
  // Where COS lives; tests point it at a loopback fake.
  CosEndpoint cos_endpoint;
  // Time-outs; tests shorten them.
  std::chrono::milliseconds auth_timeout = kUploadAuthTimeout;
  CosClientTimeouts cos_timeouts;
};

// Uploads the input file for the service. The display name is the path's last component when it
// is valid UTF-8, else "document" (OCR) or "audio" (speech recognition).
cvcli::CliResult<UploadResult> secure_upload_file(UploadService service, const std::filesystem::path& input,
                                                  const UploadTokenSource& access_token,
                                                  const SecureUploadConfig& settings,
                                                  const SecureUploadOptions& options = {});

}  // namespace corvane::uploader
