#include <gtest/gtest.h>

#include "mcp/tool_records.h"
#include "mcp/tool_results.h"
#include "mcp/tool_router.h"

namespace corvane::cvcli::mcp {
namespace {

Json parse(std::string_view text) {
  return Json::parse(text);
}

// The reason of a refused decoding, or "ok".
template <typename Record>
std::string reason(Result<Record> (*decode)(const Json*), std::string_view arguments) {
  const Json value = parse(arguments);
  auto decoded = decode(&value);
  return decoded ? "ok" : decoded.error().message();
}

TEST(McpToolArguments, RefusalTextsNameTheFirstFaultInKeyOrder) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* arguments;
    const char* expected;
  };
  const auto ocr_status = [](std::string_view a) { return reason(&decode_ocr_task_request, a); };
  const auto ocr_result = [](std::string_view a) { return reason(&decode_ocr_result_request, a); };
  const auto asr_submit = [](std::string_view a) { return reason(&decode_asr_submit_request, a); };
  const auto asr_result = [](std::string_view a) { return reason(&decode_asr_result_request, a); };
  const auto capabilities = [](std::string_view a) { return reason(&decode_capabilities_request, a); };
  const auto ocr_submit = [](std::string_view a) { return reason(&decode_ocr_submit_request, a); };
  const std::vector<Case> cases = {
      {ocr_status, R"({})", "missing field `task_id`"},
      {ocr_status, R"({"task_id":7})", "invalid type: integer `7`, expected a string"},
      {ocr_status, R"({"taskId":"t"})", "unknown field `taskId`, expected `task_id`"},
      {ocr_status, R"({"Task_id":"t"})", "unknown field `Task_id`, expected `task_id`"},
      {ocr_status, R"({"task_id":7,"a":1})", "unknown field `a`, expected `task_id`"},
      {ocr_status, R"({"task_id":7,"zz":1})", "invalid type: integer `7`, expected a string"},
      {ocr_status, R"({"task_id":"   "})", "ok"},
      {ocr_submit, R"({"file_path":"C:\\a.pdf","source":"x"})",
       "unknown field `source`, expected `file_path` or `format`"},
      {ocr_result, R"({"task_id":"t","format":"pdf"})",
       "unknown variant `pdf`, expected `json` or `markdown`"},
      {ocr_result, R"({"task_id":1,"format":"xml"})", "unknown variant `xml`, expected `json` or `markdown`"},
      {ocr_result, R"({"task_id":"t","format":null})", "invalid type: null, expected string or map"},
      {ocr_result, R"({"task_id":"t","format":{}})", "invalid value: map, expected map with a single key"},
      {ocr_result, R"({"task_id":"t","format":{"json":1}})", "invalid type: integer `1`, expected unit"},
      {ocr_result, R"({"task_id":"t","format":{"markdown":null}})", "ok"},
      {asr_result, R"({"task_id":"t","format":"JSON"})",
       "unknown variant `JSON`, expected one of `json`, `text`, `markdown`"},
      {asr_submit, R"({"file_path":"a","notes":1})",
       "unknown field `notes`, expected one of `file_path`, `speaker`, `speaker_backend`, `segment_source`, "
       "`num_speakers`, `enable_lid`"},
      {asr_submit, R"({"file_path":"a","num_speakers":65535})", "ok"},
      {asr_submit, R"({"file_path":"a","num_speakers":65536})",
       "invalid value: integer `65536`, expected u16"},
      {asr_submit, R"({"file_path":"a","num_speakers":-1})", "invalid value: integer `-1`, expected u16"},
      {asr_submit, R"({"file_path":"a","num_speakers":2.0})",
       "invalid type: floating point `2.0`, expected u16"},
      {asr_submit, R"({"file_path":"a","num_speakers":"2"})", "invalid type: string \"2\", expected u16"},
      {asr_submit, R"({"file_path":"a","speaker":null})", "invalid type: null, expected a boolean"},
      {asr_submit, R"({"file_path":"a","speaker":1,"a":1})",
       "unknown field `a`, expected one of `file_path`, `speaker`, `speaker_backend`, `segment_source`, "
       "`num_speakers`, `enable_lid`"},
      {asr_submit, R"({"file_path":"a","speaker":1,"t":1})", "invalid type: integer `1`, expected a boolean"},
      {asr_submit, R"({"speaker_backend":"3d-speaker"})", "missing field `file_path`"},
      {capabilities, R"({"include_planned":"true"})", "invalid type: string \"true\", expected a boolean"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(c.arguments), c.expected) << c.arguments;
  }
}

TEST(McpToolArguments, AbsentMembersTakeTheirDefaults) {
  EXPECT_FALSE(decode_capabilities_request(nullptr)->include_planned);
  const Json null_value;
  EXPECT_FALSE(decode_capabilities_request(&null_value)->include_planned);
  const Json only_path = parse(R"({"file_path":"C:\\a.wav"})");
  const AsrSubmitRequest submit = *decode_asr_submit_request(&only_path);
  EXPECT_TRUE(submit.speaker);
  EXPECT_EQ(submit.speaker_backend, McpAsrSpeakerBackend::campplus);
  EXPECT_EQ(submit.segment_source, McpAsrSegmentSource::auto_detect);
  EXPECT_EQ(submit.num_speakers, 0);
  EXPECT_FALSE(submit.enable_lid);
  const Json markdown = parse(R"({"task_id":"t","format":{"markdown":null}})");
  EXPECT_EQ(decode_ocr_result_request(&markdown)->format, McpOutputFormat::markdown);
}

TEST(McpToolSchemas, PublishedSchemasAreExact) {
  EXPECT_EQ(to_compact_json(tool_input_schema(ToolRecord::ocr_task)),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"
            R"("properties":{"task_id":{"description":"Existing OCR task identifier","type":"string"}},)"
            R"("required":["task_id"],"type":"object"})");
  EXPECT_EQ(to_compact_json(tool_input_schema(ToolRecord::capabilities)),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,)"
            R"("properties":{"include_planned":{"default":false,"description":"Include preview and planned )"
            R"(capabilities","type":"boolean"}},"type":"object"})");
  const auto table = build_mcp_tool_router();
  const Json tools = list_tools(*table);
  std::vector<std::string> names;
  for (const Json& tool : tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"asr_cancel", "asr_result", "asr_status", "asr_submit",
                                             "capabilities", "ocr_result", "ocr_status", "ocr_submit"}));
  EXPECT_EQ(tools[0]["inputSchema"], tools[2]["inputSchema"]);
  EXPECT_EQ(
      to_compact_json(tools[3]["inputSchema"]["$defs"]),
      R"({"McpAsrSegmentSource":{"enum":["auto","asr","firered-vad","modelscope-vad"],"type":"string"},)"
      R"("McpAsrSpeakerBackend":{"enum":["campplus","pyannote","3d-speaker"],"type":"string"}})");
}

TEST(McpToolResults, OutcomesBecomeSortedResults) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = "é";
  const Json success = tool_result_from(ToolOutcome(value));
  EXPECT_EQ(
      to_compact_json(success),
      R"({"content":[{"text":"{\"a\":\"é\",\"b\":1}","type":"text"}],"isError":false,"structuredContent":{"a":"é","b":1}})");

  const auto blank = require_task_id("\u3000 ");
  ASSERT_FALSE(blank);
  const Json failure = tool_result_from(ToolOutcome(blank.error()));
  EXPECT_EQ(
      failure["content"][0]["text"],
      R"({"error":{"code":"CONFIG_INVALID","message":"MCP 参数缺少非空字符串 task_id","request_id":null,)"
      R"("suggestion":"请按照 tools/list 返回的 inputSchema 修正参数"},"success":false})");
  EXPECT_TRUE(failure["isError"]);
  EXPECT_EQ(*require_task_id(" t1 "), "t1");

  CliError with_id(ErrorCode::OCR_TASK_FAILED, "m", "s");
  with_id.set_request_id("req_1");
  EXPECT_EQ(tool_result_from(ToolOutcome(with_id))["structuredContent"]["error"]["request_id"], "req_1");
}

}  // namespace
}  // namespace corvane::cvcli::mcp
