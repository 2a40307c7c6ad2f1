// What the OCR and speech-recognition clients hold: the effective configuration, the access-
// token source (the sign-in client), one HTTP client whose whole-request time-out is
// max(network.timeout_seconds, 60) seconds, and the encrypted upload's settings. Built once per
// command or MCP tool call and only read afterwards.
#pragma once

#include <string>

#include "cli_core/cli_result.h"
#include "cli_core/config.h"
#include "net/http_client.h"
#include "service_client/service_support.h"
#include "uploader/upload_pipeline.h"

namespace corvane::cvcli {

class ServiceClient {
 public:
  const Config& config() const noexcept { return config_; }
  const net::HttpClient& http() const noexcept { return http_; }
  const uploader::SecureUploadOptions& upload_options() const noexcept { return upload_options_; }

 protected:
  // The HTTP client, then the token source (whose error is returned unchanged). The caller has
  // checked the service's settings.
  static CliResult<ServiceClient> build(Config config, const ServiceClientDeps& deps);
  // The service's access token (blocking); its error carries no request id.
  CliResult<std::string> token(GatewayService service) const { return tokens_(service); }

 private:
  ServiceClient(Config config, AccessTokenSource tokens, net::HttpClient http,
                uploader::SecureUploadOptions upload)
      : config_(std::move(config)),
        tokens_(std::move(tokens)),
        http_(std::move(http)),
        upload_options_(std::move(upload)) {}

  Config config_;
  AccessTokenSource tokens_;
  net::HttpClient http_;
  uploader::SecureUploadOptions upload_options_;
};

// The HTTP client of a service client: max(network.timeout_seconds, 60) seconds per request.
net::HttpClient service_http_client(const Config& config);

// The encrypted upload of a service's input file (blocking). The file errors carry the request
// id, and for the speech service also the transfer failure.
CliResult<uploader::UploadResult> secure_upload_service_file(
    GatewayService service, const std::filesystem::path& file_path, const std::string& access_token,
    const uploader::SecureUploadConfig& upload_config, const std::string& request_id,
    const uploader::SecureUploadOptions& options);

}  // namespace corvane::cvcli
