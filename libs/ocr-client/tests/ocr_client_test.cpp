/*
 * Checks the document test and the three reply readers directly, without a client or a gateway.
 * The file cases come from a table whose rows break one or two rules at once, which fixes the
 * order of the tests as well as their results.
 */
#include "ocr_client/ocr_client.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::cvcli {
namespace {

// 1048576 bytes is exactly 1 MB and passes, while 1048577 is refused. "e.txt" breaks both the size
// and the type rule and must report the size. "pdf", ".pdf" and "g." show that a bare name, a
// leading dot and a trailing dot do not count as an extension. The empty file passes here; the
// upload is what refuses it.
TEST(OcrClientTest, DocumentCheckRunsItsTestsInOrder) {
  platform::testing::TempFolder temp;
  auto make = [&](const std::string& name, std::size_t size) {
    const auto path = temp.path() / name;
    EXPECT_TRUE(platform::write_file(path, std::string(size, 'x')));
    return path;
  };
  struct Case {
    std::filesystem::path path;
    std::uint64_t limit_mb;
    // No code means the file must be accepted.
    std::optional<ErrorCode> code;
    std::string message;
  } cases[] = {
      {make("a.JPEG", 1), 1, std::nullopt, ""},
      {make("b.Pdf", 1), 1, std::nullopt, ""},
      {make("c.tif", 1048576), 1, std::nullopt, ""},
      {make("empty.pdf", 0), 1, std::nullopt, ""},
      {make("d.pdf", 1048577), 1, ErrorCode::FILE_TOO_LARGE, "文件超过 1MB 限制"},
      {make("e.txt", 1048577), 1, ErrorCode::FILE_TOO_LARGE, "文件超过 1MB 限制"},
      {make("f.pdf.txt", 1), 1, ErrorCode::FILE_UNSUPPORTED_TYPE, "文件类型不支持"},
      {make("pdf", 1), 1, ErrorCode::FILE_UNSUPPORTED_TYPE, "文件类型不支持"},
      {make(".pdf", 1), 1, ErrorCode::FILE_UNSUPPORTED_TYPE, "文件类型不支持"},
      {make("g.", 1), 1, ErrorCode::FILE_UNSUPPORTED_TYPE, "文件类型不支持"},
      {temp.path() / "missing.pdf", 1, ErrorCode::FILE_NOT_FOUND, "文件不存在"},
  };
  for (const auto& c : cases) {
    auto checked = check_document_file(c.path, c.limit_mb);
    if (!c.code) {
      EXPECT_TRUE(checked) << c.path;
      continue;
    }
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().code(), *c.code) << c.path;
    EXPECT_EQ(checked.error().message(), c.message) << c.path;
    // The check runs before a request id exists, so its errors must not carry one.
    EXPECT_FALSE(checked.error().request_id());
  }
  // The folder has an accepted extension, so the refusal can come just from its not being a file.
  ASSERT_TRUE(platform::create_dir_all(temp.path() / "folder.pdf"));
  auto folder = check_document_file(temp.path() / "folder.pdf", 1);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(),
            CliError(ErrorCode::FILE_READ_FAILED, "输入路径不是文件", "请传入 PDF 或图片文件路径"));
}

TEST(OcrClientTest, ReplyReaders) {
  EXPECT_EQ(job_status_text(Json::parse(R"({"status":"RUNNING"})")), "running");
  // "status" is present and therefore chosen; being a number it yields nothing, and "state" is not
  // tried.
  EXPECT_EQ(job_status_text(Json::parse(R"({"status":3,"state":"done"})")), std::nullopt);
  EXPECT_EQ(job_status_text(Json::parse(R"({"state":"Failed"})")), "failed");
  EXPECT_EQ(job_status_text(Json::parse(R"("x")")), std::nullopt);
  EXPECT_EQ(job_error_message(Json::parse(R"({"detail":null,"error":"e"})")), "null");
  // A non-string is written as compact JSON, with its keys sorted.
  EXPECT_EQ(job_error_message(Json::parse(R"({"error":{"b":1,"a":[1,2]}})")), R"({"a":[1,2],"b":1})");
  EXPECT_EQ(job_error_message(Json::object()), "OCR 服务处理失败");
  EXPECT_EQ(extract_job_id(Json::parse(R"({"job_id":1,"task_id":"t"})")), "t");
  EXPECT_EQ(extract_job_id(Json::parse(R"({"job_id":null})")), std::nullopt);
  // An empty string is still a string, unlike the null above.
  EXPECT_EQ(extract_job_id(Json::parse(R"({"job_id":""})")), "");
}

}  // namespace
}  // namespace corvane::cvcli
