/*
 * Builds the records of failed checks and of the configuration check, and turns the collected
 * records into the text report. The records are loose JSON, so the report reads them through one
 * lookup that gives an empty text for a member that is absent or not a string. Gateway addresses
 * pass through a redacting step before they are put into the advice.
 */
#include "commands/doctor_report.h"

#include "base/redaction.h"
#include "base/utf8.h"
#include "net/url.h"

namespace corvane::cvcli {
namespace {

std::string text_member(const Json& record, const char* key) {
  if (!record.is_object()) return {};
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The gateway address as the checks used it, without user information, query or fragment.
std::string checked_address(std::string_view base_url) {
  const std::string_view trimmed = trim_unicode_whitespace(base_url);
  // An address that does not parse is still shown, but through the line redaction, since there are
  // no URL parts to strip.
  if (auto url = net::parse_url(trimmed)) return url->redacted();
  return redact_sensitive_line(trimmed);
}

}  // namespace

Json doctor_check_record(std::string_view name, const CliError& error) {
  return Json{{"code", std::string(error_code_name(error.code()))},
              {"message", error.message()},
              {"name", std::string(name)},
              {"status", "failed"},
              {"suggestion", error.suggestion()}};
}

Json doctor_config_check(const Config& config, bool ocr_in_scope, bool asr_in_scope) {
  // A service out of scope cannot fail this check: with only OCR in scope, a blank ASR address
  // still gives ok.
  const bool missing =
      (ocr_in_scope && is_blank(config.services.ocr.base_url)) ||
      (asr_in_scope && (is_blank(config.services.asr.base_url) || is_blank(config.services.asr.audience)));
  if (!missing) {
    return Json{{"code", nullptr},
                {"message", "配置已加载"},
                {"name", "config"},
                {"status", "ok"},
                {"suggestion", nullptr}};
  }
  return Json{{"code", "CONFIG_MISSING"},
              {"message", "所选服务配置缺失"},
              {"name", "config"},
              {"status", "failed"},
              {"suggestion", "请检查 config.toml 或 CVCLI_* 环境变量"}};
}

std::string doctor_report_text(DoctorScope scope, const std::vector<Json>& checks, bool all_passed,
                               bool ocr_in_scope, bool asr_in_scope, const Config& config) {
  std::string out = "集团 AI 工具诊断（" + std::string(enum_word(scope)) + "）\n\n";
  for (const Json& record : checks) {
    // Anything but the exact text ok, a missing status included, is shown as FAIL.
    out += "[" + std::string(text_member(record, "status") == "ok" ? "OK" : "FAIL") + "] " +
           text_member(record, "name") + "：" + text_member(record, "message") + "\n";
  }
  out += "\n";
  if (all_passed) return out + "诊断结论：当前环境正常。\n";
  out += "诊断结论：当前环境未满足所选能力的使用条件。\n\n建议处理：\n";
  bool link = false;
  for (const Json& record : checks) {
    // A failed auth_status record made from an error has no provider, so it leads to the login
    // advice.
    if (text_member(record, "name") == "auth_status" && text_member(record, "provider") == "corvane-link")
      link = true;
  }
  out += link ? "1. 确认 Corvane Zuro 已登录并连接；\n" : "1. 确认已执行 cvcli auth login；\n";
  out += "2. 确认集团 VPN/Ziti 客户端已连接；\n";
  if (ocr_in_scope)
    out += "3. 确认 OCR 网关 " + checked_address(config.services.ocr.base_url) + " 可访问；\n";
  if (asr_in_scope)
    out += "4. 确认 ASR 网关 " + checked_address(config.services.asr.base_url) + " 可访问；\n";
  return out;
}

}  // namespace corvane::cvcli
