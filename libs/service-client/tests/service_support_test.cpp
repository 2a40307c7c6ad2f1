/*
 * Pins the exact output of the service client's small helpers: URL joining, task paths, request
 * ids and file labels. The cases share no state and can run in any order. Only the file label case
 * touches the disk, inside its own temporary folder.
 */
#include "service_client/service_support.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"

namespace corvane::cvcli {
namespace {

TEST(ServiceSupportTest, JoinsUrlsWithExactlyOneSlash) {
  EXPECT_EQ(join_url("http://h/ocr//", "//v1/jobs"), "http://h/ocr/v1/jobs");
  EXPECT_EQ(join_url("http://h", "v1"), "http://h/v1");
  EXPECT_EQ(join_url("http://h/", ""), "http://h/");
}

TEST(ServiceSupportTest, TaskIdsBecomeOnePercentEncodedSegment) {
  // A plain ".." segment would be resolved away by path normalisation, turning "/v1/jobs/.." into
  // "/v1/", so "." and ".." are encoded although dots are otherwise kept. "..." has no such
  // meaning and stays.
  struct Case {
    std::string_view id;
    std::string_view path;
  } cases[] = {
      {"abc-1_2.3~", "/v1/jobs/abc-1_2.3~"},
      {"a/b", "/v1/jobs/a%2Fb"},
      {"x?y#z", "/v1/jobs/x%3Fy%23z"},
      {"..", "/v1/jobs/%2E%2E"},
      {".", "/v1/jobs/%2E"},
      {"...", "/v1/jobs/..."},
      {"任务", "/v1/jobs/%E4%BB%BB%E5%8A%A1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_task_path("/v1/jobs/{task_id}", c.id), c.path) << c.id;
  // Each placeholder is filled, and a space becomes "%20", not "+".
  EXPECT_EQ(fill_task_path("/a/{task_id}/b/{task_id}", "t 1"), "/a/t%201/b/t%201");
  EXPECT_EQ(fill_task_path("/fixed", "t"), "/fixed");
}

TEST(ServiceSupportTest, UploadAuthUrlIsMadeAbsoluteOnlyWithoutALowerCaseScheme) {
  uploader::SecureUploadConfig config{"/upload-auth", "", "", "", std::nullopt};
  EXPECT_EQ(resolve_service_url(config, "http://gw/ocr/").auth_url, "http://gw/ocr/upload-auth");
  config.auth_url = "https://auth.example/api";
  EXPECT_EQ(resolve_service_url(config, "http://gw").auth_url, "https://auth.example/api");
  config.auth_url = "HTTPS://auth.example/api";
  EXPECT_EQ(resolve_service_url(config, "http://gw").auth_url, "http://gw/HTTPS://auth.example/api");
}

TEST(ServiceSupportTest, RequestIdsAreFreshAndWellFormed) {
  const std::string a = new_request_id();
  const std::string b = new_request_id();
  EXPECT_NE(a, b);
  // Four prefix characters plus 32 digits. The length is settled first because the digit search
  // from position 4 would also pass an id that ends there.
  ASSERT_EQ(a.size(), 36u);
  EXPECT_TRUE(a.starts_with("req_"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos);
}

TEST(ServiceSupportTest, FileLabelIsTheStreamedSha256) {
  platform::testing::TempFolder temp;
  const auto empty = temp.path() / "empty.pdf";
  ASSERT_TRUE(platform::write_file(empty, ""));
  EXPECT_EQ(*file_sha256_label(empty),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 3 MiB plus one byte: the lone "b" changes the digest if a short last read is dropped.
  const auto big = temp.path() / "big.pdf";
  ASSERT_TRUE(platform::write_file(big, std::string(3u << 20, 'a') + "b"));  // crosses the read pieces
  EXPECT_EQ(*file_sha256_label(big), "sha256:" + sha256_hex(std::string(3u << 20, 'a') + "b"));
  auto missing = file_sha256_label(temp.path() / "missing.pdf");
  // Stops here on success, since error() below needs a failed result.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::FILE_READ_FAILED);
  EXPECT_TRUE(missing.error().message().starts_with("读取文件失败："));
}

}  // namespace
}  // namespace corvane::cvcli
