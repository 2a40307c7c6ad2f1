/*
 * Checks the ASR client's helpers on small inputs: the media file check runs on real files in a
 * temporary folder, while the header builder and the reply readers get literal values. Expected
 * errors are compared with their exact Chinese texts, so a change of wording fails here too. The
 * tests share no state.
 */
#include "asr_client/asr_client.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::cvcli {
namespace {

TEST(AsrClientTest, MediaCheck) {
  platform::testing::TempFolder temp;
  auto make = [&](const std::string& name, std::size_t size) {
    const auto path = temp.path() / name;
    EXPECT_TRUE(platform::write_file(path, std::string(size, 'x')));
    return path;
  };
  EXPECT_TRUE(check_media_file(make("Lecture.MP3", 1), 1));
  EXPECT_TRUE(check_media_file(make("clip.webm", 1), 1));
  // ".wav" counts as a bare file name, not as an extension, so it is refused like "wav".
  for (const char* name : {"talk.avi", ".wav", "wav", "talk."}) {
    auto checked = check_media_file(make(name, 1), 1);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error(), CliError(ErrorCode::FILE_UNSUPPORTED_TYPE, "文件类型不支持",
                                        "支持 WAV、MP3、M4A、AAC、FLAC、OGG、OPUS 及常见视频格式"));
  }
  auto missing = check_media_file(temp.path() / "none.wav", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CliError(ErrorCode::FILE_NOT_FOUND, "音频文件不存在", "请检查文件路径"));
  ASSERT_TRUE(platform::create_dir_all(temp.path() / "dir.wav"));
  EXPECT_EQ(check_media_file(temp.path() / "dir.wav", 1).error().suggestion(), "请传入音频或视频文件");
  // One byte over 1048576. The .avi type would be refused as well, so this also fixes the order:
  // size is judged before type.
  auto big = check_media_file(make("big.avi", 1048577), 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "文件超过 1MB 限制");
}

TEST(AsrClientTest, HeadersLeaveOutValuesWithControlCharacters) {
  net::Headers headers = asr_request_headers("req\nx", "cli");
  EXPECT_FALSE(headers.contains("X-CV-Request-Id"));
  EXPECT_EQ(headers.get("X-CV-Source"), "cli");
  EXPECT_EQ(headers.get("X-CV-Tool"), "cvcli");
  EXPECT_EQ(headers.get("X-CV-Tool-Version"), "0.5.7");
  // A tab is let through although it is a control character, and so are non-ASCII bytes.
  EXPECT_EQ(asr_request_headers("req_1", "中\t").get("X-CV-Source"), "中\t");
}

TEST(AsrClientTest, ReplyReaders) {
  EXPECT_EQ(extract_task_id(Json::parse(R"({"task_id":3,"job_id":"j"})")), "j");
  EXPECT_EQ(extract_task_id(Json::parse(R"({"id":""})")), "");
  // A null "status" ends the lookup; "state" counts only when "status" is absent.
  EXPECT_EQ(asr_task_status_text(Json::parse(R"({"status":null,"state":"x"})")), std::nullopt);
  EXPECT_EQ(asr_task_status_text(Json::parse(R"({"state":"RUNNING"})")), "running");
  EXPECT_EQ(asr_error_message(Json::parse(R"({"detail":"d","error":{"k":1}})")), R"({"k":1})");
  EXPECT_EQ(asr_error_message(Json::object()), "ASR 服务处理失败");
}

TEST(AsrClientTest, TranscriptLookup) {
  // A blank or non-string text falls through to the next candidate, and a top-level "transcript"
  // wins over "result.text". The chosen text keeps its outer spaces.
  struct Case {
    const char* reply;
    const char* text;
  } cases[] = {
      {R"({"text":"  ","result":{"full_text":"全文"}})", "全文"},
      {R"({"text":5,"result":{"text":"inner"},"transcript":"t"})", "t"},
      {R"({"data":{"segments":[{"text":"a"},{"start":1},{"sentence":"b"}]}})", "a\nb"},
      {R"({"segments":[{"text":""}]})", ""},
      {R"({"segments":[],"items":[{"content":"c"}]})", "c"},
      {R"({"text":" 原样 "})", " 原样 "},
      {R"([1,2])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_transcript_text(Json::parse(c.reply)), c.text) << c.reply;
}

}  // namespace
}  // namespace corvane::cvcli
