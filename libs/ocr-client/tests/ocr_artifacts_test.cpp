/*
 * Checks the artifact choice, the path encoding and the failure envelope with its report, on
 * literal inputs and without a gateway. The choice cases are small JSON texts in which list order
 * and preference order disagree, so a plain first match would fail them.
 */
#include "ocr_client/ocr_artifacts.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"

namespace corvane::cvcli {
namespace {

std::optional<std::string> pick(const char* result) {
  return select_markdown_artifact(Json::parse(result));
}

TEST(OcrArtifactsTest, MarkdownArtifactChoiceTakesThePassesInOrder) {
  // The second element wins because pass 0 sees the whole list before pass 1 starts; the backslash
  // counts as a folder separator and stays in the returned name.
  EXPECT_EQ(pick(R"({"artifacts":[{"name":"a/full.md"},{"name":"b\\mineru.md"}]})"), "b\\mineru.md");
  EXPECT_EQ(pick(R"({"artifacts":[{"name":"x/mineru_full.md"},{"name":"full.md"}]})"), "full.md");
  EXPECT_EQ(pick(R"({"artifacts":[{"name":"MINERU.MD"},{"name":"notes.md"}]})"), "notes.md");
  // Both elements fit the last pass, so here list order decides.
  EXPECT_EQ(pick(R"({"artifacts":[{"name":"MINERU.MD","media_type":"text/markdown"},{"name":"notes.md"}]})"),
            "MINERU.MD");
  // A Markdown media_type does not help an element whose name is a number or absent.
  EXPECT_EQ(pick(R"({"artifacts":[{"name":1,"media_type":"text/markdown"},{"media_type":"text/markdown"}]})"),
            std::nullopt);
  for (const char* none : {R"({"artifacts":[]})", R"({})", R"({"artifacts":{}})", R"([1])"}) {
    EXPECT_EQ(pick(none), std::nullopt) << none;
  }
  EXPECT_EQ(percent_encode_segment("out/mineru.md"), "out%2Fmineru.md");
  EXPECT_EQ(percent_encode_segment("a b+c"), "a%20b%2Bc");
  // Encoding works on UTF-8 bytes, so this one character becomes three escapes.
  EXPECT_EQ(percent_encode_segment("中"), "%E4%B8%AD");
  EXPECT_EQ(percent_encode_segment("Az09-._~"), "Az09-._~");
}

TEST(OcrArtifactsTest, FailureEnvelopeAndReport) {
  const CliError error =
      CliError(ErrorCode::FILE_UNSUPPORTED_TYPE, "行一\n行二", "请传入 PDF、PNG、JPG、WEBP 或 TIFF 文件")
          .with_request_id("req_0123");
  // Two envelopes from the same input, to show that the request id is fresh and not taken from the
  // error's "req_0123".
  const OutputEnvelope a = ocr_failure_envelope(platform::utf8_path("dir/扫描.txt"), "markdown", error);
  const OutputEnvelope b = ocr_failure_envelope(platform::utf8_path("dir/扫描.txt"), "markdown", error);
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_EQ(a.source_file, "扫描.txt");
  // A path ending in ".." has no usable file name, so the fallback is shown.
  EXPECT_EQ(ocr_failure_envelope("dir/..", "json", error).source_file, "document");
  // The line break inside the message is kept as it is in the report.
  EXPECT_EQ(render_ocr_report(a), "# OCR 任务失败\n\n- 文件名：扫描.txt\n- 请求编号：" + a.request_id +
                                      "\n- 错误码：FILE_UNSUPPORTED_TYPE\n- 原因：行一\n行二\n"
                                      "- 建议：请传入 PDF、PNG、JPG、WEBP 或 TIFF 文件\n");
  const std::string json = serialize_output_envelope(
      ocr_failure_envelope("a.txt", "json", CliError(ErrorCode::FILE_NOT_FOUND, "m", "s")));
  EXPECT_NE(json.find("\"task_id\": null"), std::string::npos);
  EXPECT_NE(json.find("\"warnings\": []"), std::string::npos);
  // This is the id inside the error body, null because the error was given none; the envelope has
  // its own.
  EXPECT_NE(json.find("\"suggestion\": \"s\",\n    \"request_id\": null"), std::string::npos) << json;
}

}  // namespace
}  // namespace corvane::cvcli
