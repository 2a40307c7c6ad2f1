/*
 * Describes what the tool can do from one fixed table. The rows are turned into a JSON document,
 * and the text listing is read back out of that document, so both forms show the same rows in the
 * same order. Whether planned rows appear is decided once, while the document is built. Row order
 * in the table matters, because the short listing is simply its first rows.
 */
#include "commands/capabilities_command.h"

#include <string_view>
#include <vector>

#include "service_client/service_support.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

// The views do not own their text. That works because the table fills them from string literals,
// which live as long as the program.
struct CapabilityEntry {
  std::string_view name;
  std::string_view status;
  std::string_view description;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> machine_output_commands;
  std::vector<std::string_view> features;
  bool json_output = false;
};

// Built on the first call and shared afterwards, so the returned reference stays valid. The four
// implemented rows must come first; mcp, knowledge and redact follow them.
const std::vector<CapabilityEntry>& capability_table() {
  static const std::vector<CapabilityEntry> table = {
      {"auth",
       "implemented",
       "共享登录、退出和用户身份",
       {"auth login", "auth logout", "auth status", "auth whoami"},
       {"auth status --json", "auth whoami --json"},
       {},
       true},
      {"doctor",
       "implemented",
       "共享及能力级诊断",
       {"doctor --service core", "doctor --service ocr", "doctor --service asr"},
       {"doctor --service core --json", "doctor --service ocr --json", "doctor --service asr --json"},
       {},
       true},
      {"ocr",
       "implemented",
       "OCR、文档解析和 Markdown artifact 下载",
       {"ocr run", "ocr submit", "ocr status", "ocr result"},
       {"ocr run --format json", "ocr submit --format json", "ocr status --json", "ocr result --format json"},
       {"encrypted_upload", "async_jobs", "json", "markdown"},
       true},
      {"asr",
       "implemented",
       "语音识别、说话人分离和异步任务管理",
       {"asr run", "asr submit", "asr status", "asr result", "asr cancel"},
       {"asr run --format json", "asr submit", "asr status --json", "asr result --format json", "asr cancel"},
       {"encrypted_upload", "speaker_diarization", "async_jobs", "json", "text", "markdown"},
       true},
      {"mcp",
       "preview",
       "Corvane Zuro 托管的 OCR/ASR 非阻塞 MCP stdio 工具；待联合 E2E 后转为 implemented",
       {"mcp serve"},
       {"mcp serve"},
       {"stdio", "structured_content", "async_jobs", "ocr", "asr"},
       true},
      {"knowledge", "planned", "知识库检索、入库和索引", {}, {}, {}, false},
      {"redact", "planned", "文档和文本脱敏", {}, {}, {}, false},
  };
  return table;
}

// Must equal the number of leading "implemented" rows. It is a count and not a filter on `status`:
// a planned row placed among the first four would show up in the short listing, and an implemented
// row placed fifth would be missing from it.
constexpr std::size_t kImplementedRows = 4;

Json text_list(const std::vector<std::string_view>& items) {
  Json list = Json::array();
  for (std::string_view item : items) list.push_back(std::string(item));
  return list;
}

Json serialize_capability_entry(const CapabilityEntry& entry) {
  Json value{{"commands", text_list(entry.commands)},
             {"description", std::string(entry.description)},
             {"json_output", entry.json_output},
             {"machine_output_commands", text_list(entry.machine_output_commands)},
             {"name", std::string(entry.name)},
             {"status", std::string(entry.status)}};
  // `features` is left out when empty, as for auth and doctor, whereas both command lists are
  // written even as empty arrays, as for knowledge. Readers must therefore treat `features` as
  // optional.
  if (!entry.features.empty()) value["features"] = text_list(entry.features);
  return value;
}

// Returns `fallback` both for a missing key and for a value that is not a string, so `get` is
// never asked for the wrong type.
std::string text_member(const Json& entry, const char* key, std::string_view fallback) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

Json build_capabilities_document(bool include_planned) {
  const auto& table = capability_table();
  // With `include_planned` all seven rows are taken, otherwise indexes 0 to 3, which are auth,
  // doctor, ocr and asr.
  const std::size_t rows = include_planned ? table.size() : kImplementedRows;
  Json capabilities = Json::array();
  for (std::size_t i = 0; i < rows; ++i) capabilities.push_back(serialize_capability_entry(table[i]));
  return Json{{"capabilities", std::move(capabilities)},
              {"cli_version", std::string(kToolVersion)},
              {"schema_version", 2}};
}

CommandTask run_capabilities_command(bool json, bool all) {
  const Json document = build_capabilities_document(all);
  if (json) {
    write_stream(stdout, to_pretty_json(document) + "\n");
    co_return CliStatus{};
  }
  std::string text = "集团 AI 工具能力\n\n";
  // `document` is const, so the key must already exist; the builder sets it in either mode. A row
  // becomes, for instance, "- redact [planned]：文档和文本脱敏".
  for (const Json& entry : document["capabilities"]) {
    text += "- " + text_member(entry, "name", "") + " [" + text_member(entry, "status", "unknown") + "]：" +
            text_member(entry, "description", "") + "\n";
  }
  write_stream(stdout, text);
  co_return CliStatus{};
}

}  // namespace corvane::cvcli
