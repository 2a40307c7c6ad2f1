/*
 * Builds the effective configuration in layers. `Config::load` starts from the built-in defaults,
 * or from the parsed file when the path has metadata, and stops with CONFIG_INVALID if the file
 * cannot be read or parsed. Environment variables are then written over the result, the
 * environment label is normalized and blank service endpoints are filled. The last two steps must
 * follow the overrides, because an override may itself be blank or oddly cased.
 */
#include <charconv>
#include <optional>

#include "base/result.h"
#include "base/utf8.h"
#include "cli_core/config.h"
#include "cli_core/config_file.h"
#include "cli_core/text_file.h"
#include "platform/environment.h"
#include "platform/file_system.h"

namespace corvane::cvcli {
namespace {

// Larger files are refused rather than read into memory.
constexpr std::uint64_t kConfigFileByteLimit = 16 * 1024 * 1024;

// An override's value: set and readable as Unicode text (an empty value counts).
std::optional<std::string> override_value(std::string_view name) {
  auto value = platform::get_env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// An optional single "+", then one or more ASCII digits, within the 64-bit unsigned range.
std::optional<std::uint64_t> parse_timeout_seconds(std::string_view text) {
  // `std::from_chars` takes no leading plus, so one is dropped here: "+30" gives 30, while "++30"
  // fails in the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551616 is one past the range and yields nothing instead of a wrapped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void apply_environment_overrides(Config& config) {
  // The pointers lead into `config`, so each override is written straight into the caller's
  // object.
  const std::pair<std::string_view, std::string*> text_overrides[] = {
      {"CVCLI_ENV", &config.environment},
      {"CVCLI_AUTH_ISSUER", &config.auth.issuer},
      {"CVCLI_AUTH_CLIENT_ID", &config.auth.client_id},
      {"CVCLI_AUTH_AUDIENCE", &config.auth.audience},
      {"CVCLI_OCR_BASE_URL", &config.services.ocr.base_url},
      {"CVCLI_ASR_BASE_URL", &config.services.asr.base_url},
      {"CVCLI_ASR_AUDIENCE", &config.services.asr.audience},
  };
  for (const auto& [name, field] : text_overrides) {
    // A variable set to the empty string still replaces the field; an unset or non-UTF-8 one
    // leaves it alone.
    if (auto value = override_value(name)) *field = std::move(*value);
  }
  if (auto value = override_value("CVCLI_TIMEOUT_SECONDS")) {
    // Text that is not a valid number is ignored without an error, and the earlier timeout stays.
    if (auto seconds = parse_timeout_seconds(*value)) config.network.timeout_seconds = *seconds;
  }
}

// Trims the label and lowers ASCII letters only: " Staging " becomes "staging", and a blank label
// becomes "production".
std::string normalized_environment(std::string_view label) {
  std::string text(trim_unicode_whitespace(label));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text.empty() ? std::string("production") : text;
}

// Runs after the overrides, so a blank override of one of these three fields brings back the
// built-in value.
void fill_blank_endpoints(Config& config) {
  if (is_blank(config.services.ocr.base_url)) config.services.ocr.base_url = std::string(kBuiltinOcrBaseUrl);
  if (is_blank(config.services.asr.base_url)) config.services.asr.base_url = std::string(kBuiltinAsrBaseUrl);
  if (is_blank(config.services.asr.audience)) config.services.asr.audience = std::string(kBuiltinAsrAudience);
}

}  // namespace

CliResult<Config> Config::load() {
  CVCLI_TRY(const auto path, config_file_path());

  Config config;
  if (!platform::file_metadata(path)) {
    config = Config::defaults();
  } else {
    auto read = read_utf8_text_file(path, kConfigFileByteLimit);
    if (!read) {
      return CliError(ErrorCode::CONFIG_INVALID, "无法读取配置文件：" + read.error().message(),
                      "请检查配置文件权限或重新生成配置");
    }
    auto parsed = parse_config_text(*read);
    if (auto* error = std::get_if<ConfigTextError>(&parsed)) {
      return CliError(ErrorCode::CONFIG_INVALID, "配置文件格式不合法：" + error->text_form(),
                      "请参考 config.example.toml 修正配置");
    }
    config = std::move(std::get<Config>(parsed));
  }

  apply_environment_overrides(config);
  config.environment = normalized_environment(config.environment);
  fill_blank_endpoints(config);
  return config;
}

}  // namespace corvane::cvcli
