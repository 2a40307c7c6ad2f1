// The command-line tool's configuration.
//
// One record, `Config`, with five sections, in the declared order in which `config show` prints
// them. `Config::defaults()` is the built-in configuration; `Config::load()` builds the
// effective one for a command: `config.toml` when it exists (else the built-in defaults), then
// the `CVCLI_` environment overrides, then the normalised environment label and the built-in
// service endpoints in place of blank ones. Nothing is cached; every call reads the file and the
// environment again. Loading runs a blocking file read on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli_core/cli_result.h"

namespace corvane::cvcli {

// Built-in endpoints of the deployment (the values in force when no file and no environment
// variable replaces them). The doctor's report also names the two gateway addresses.
inline constexpr std::string_view kBuiltinIssuer = "https://id.corvane.ai/oidc";
inline constexpr std::string_view kBuiltinClientId = "cvcli4d7n2k9p3x8w6q5z";
inline constexpr std::string_view kBuiltinOcrAudience = "https://api.corvane.ai/my-ocr-app";
inline constexpr std::string_view kBuiltinOcrBaseUrl = "http://gateway.corvane.ai/ocr";
inline constexpr std::string_view kBuiltinAsrBaseUrl = "http://gateway.corvane.ai/asr";
inline constexpr std::string_view kBuiltinAsrAudience = "https://asr.corvane.ai/api";

// One per-service token resource (an entry of `auth.resources`).
struct AuthResourceConfig {
  std::string name;
  std::string audience;
  bool enabled = true;

  friend bool operator==(const AuthResourceConfig&, const AuthResourceConfig&) = default;
};

struct AuthConfig {
  std::string issuer;
  std::string client_id;
  std::vector<std::uint16_t> redirect_ports;
  std::string audience;  // the OCR service's audience
  std::vector<std::string> scopes;
  std::vector<AuthResourceConfig> resources;  // empty: the built-in ocr and asr resources

  friend bool operator==(const AuthConfig&, const AuthConfig&) = default;
};

struct OcrConfig {
  std::string base_url;
  std::string health_path;
  std::string submit_path;
  std::string status_path;  // "{task_id}" stands for the task id
  std::string result_path;
  std::uint64_t max_upload_mb = 0;
  std::uint64_t poll_interval_seconds = 0;
  std::uint64_t task_timeout_seconds = 0;

  static OcrConfig defaults();
  friend bool operator==(const OcrConfig&, const OcrConfig&) = default;
};

struct AsrConfig {
  std::string base_url;
  std::string audience;
  std::string health_path;
  std::string upload_config_path;
  std::string submit_path;
  std::string status_path;
  std::string result_path;
  std::string cancel_path;
  std::uint64_t max_upload_mb = 0;
  std::uint64_t task_timeout_seconds = 0;

  // The built-in speech-recognition section (also the base of a `[services.asr]` table).
  static AsrConfig defaults();
  friend bool operator==(const AsrConfig&, const AsrConfig&) = default;
};

struct ServicesConfig {
  OcrConfig ocr;
  AsrConfig asr;

  friend bool operator==(const ServicesConfig&, const ServicesConfig&) = default;
};

struct NetworkConfig {
  std::uint64_t timeout_seconds = 0;  // request time-out of the HTTP clients

  friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

struct OutputConfig {
  std::string default_format;

  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};

struct Config {
  std::string environment;  // after loading: trimmed, lower-case ASCII, never empty
  AuthConfig auth;
  ServicesConfig services;
  NetworkConfig network;
  OutputConfig output;

  // The built-in configuration. Cannot fail.
  static Config defaults();

  // The effective configuration for one command. Errors: CONFIG_INVALID when APPDATA is not
  // set, or `config.toml` exists but cannot be read as UTF-8 text or is not a valid
  // configuration.
  static CliResult<Config> load();

  friend bool operator==(const Config&, const Config&) = default;
};

// Empty after removing Unicode white space (White_Space: space, tab, line breaks, no-break
// space, ideographic space, ...) from both ends; the meaning of "blank" for every setting.
bool is_blank(std::string_view text);

// `APPDATA`\CVCLI\config.toml; nothing is created or checked. CONFIG_INVALID when APPDATA is
// not set.
CliResult<std::filesystem::path> config_file_path();
// `APPDATA`\CVCLI: `config.toml`, `auth.json` and `secure_upload_sessions` live here.
CliResult<std::filesystem::path> config_dir();
// `LOCALAPPDATA`\CVCLI: `profile.json` lives here. CONFIG_INVALID when LOCALAPPDATA is not set.
CliResult<std::filesystem::path> local_data_dir();

// The token resources in force: the configured entries, or (when none is configured) "ocr" with
// `auth.audience` and "asr" with `services.asr.audience`; disabled entries, entries with a blank
// name or audience and later entries of an already retained name are skipped.
std::vector<AuthResourceConfig> effective_auth_resources(const Config& config);

// Checks made when a client is built; each reports only its first failing check.
// CONFIG_MISSING when `auth.issuer` or `auth.client_id` is blank.
CliStatus validate_auth_config(const Config& config);
// The sign-in check, then CONFIG_MISSING when `services.ocr.base_url` is blank.
CliStatus validate_ocr_service(const Config& config);
// The sign-in check, then CONFIG_MISSING when the ASR base URL or audience is blank.
CliStatus validate_asr_service(const Config& config);

}  // namespace corvane::cvcli
