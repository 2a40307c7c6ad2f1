/*
 * Runs secure_upload_file from the local file to the finished object, against a fake session
 * service and a fake store. The fixture supplies settings, options and a token source, and points
 * APPDATA into a temporary folder, where the session state then lands. One test follows a whole
 * successful upload, and two check what the caller gets when a step fails. The last test covers
 * the parsing of the gateway settings and needs no server.
 */
#include "uploader/secure_upload.h"

#include <gtest/gtest.h>

#include "base/blake3.h"
#include "platform/testing/scoped_env.h"
#include "upload_fixture.h"

namespace corvane::uploader::testing {
namespace {

using cvcli::CliError;
using cvcli::ErrorCode;

class SecureUploadTest : public UploadFixture {
 protected:
  // The base must be set up first, because the grant handed out by the session service describes
  // the running fake store in cos_.
  void SetUp() override {
    UploadFixture::SetUp();
    env_.set("APPDATA", (temp_.path() / "AppData").string());
    sessions_service_ = testkit::FakeUploadSessionService::start(testkit::grant_for(*cos_));
    ASSERT_TRUE(sessions_service_);
  }

  // The part size is 1 MiB, the smallest that the upload accepts. The settings are returned by
  // value, so a case can alter its own copy.
  SecureUploadConfig settings() const {
    return SecureUploadConfig{sessions_service_->auth_url(), kWrappingKeyHex, kManifestKeyHex, kStateKeyHex,
                              std::uint64_t{1024 * 1024}};
  }
  SecureUploadOptions options() const {
    SecureUploadOptions o;
    o.cos_endpoint = endpoint();
    return o;
  }
  // Passed as the source of the access token, which secure_upload_file calls itself; a test can
  // pass a failing one instead.
  static cvcli::CliResult<std::string> token() { return std::string("ocr-access-token"); }

  platform::testing::ScopedEnv env_;
  std::unique_ptr<testkit::FakeUploadSessionService> sessions_service_;
};

TEST_F(SecureUploadTest, UploadsTheFileAndReturnsTheResultForTheSubmitRequest) {
  const std::string content = pattern_bytes(2500000);
  const auto path = input("扫描件.pdf", content);
  auto result = secure_upload_file(UploadService::ocr, path, token, settings(), options());
  ASSERT_TRUE(result) << result.error().message();
  // The object key differs from the local file name, which comes back separately as filename.
  EXPECT_EQ(result->object_key, "uploads/2026/input.pdf");
  EXPECT_EQ(result->manifest_key, "uploads/2026/input.pdf.manifest.json");
  EXPECT_EQ(result->filename, "扫描件.pdf");
  // 2500000 bytes in parts of 1048576 make two full parts and a last one of 402848.
  EXPECT_EQ(result->part_count, 3u);
  EXPECT_EQ(result->plaintext_hash, blake3_hex(content));

  const auto session_requests = sessions_service_->session_requests();
  ASSERT_EQ(session_requests.size(), 1u);
  EXPECT_EQ(*session_requests[0].header("authorization"), "Bearer ocr-access-token");
  // The body is compared as text, so the order of its members and the explicit null are fixed as
  // well.
  EXPECT_EQ(
      session_requests[0].body,
      R"({"file_size":2500000,"manifest_digest_hex":null,"client_version":"0.5.7","business_context":"ocr"})");
  const auto state_folder = temp_.path() / "AppData" / "CVCLI" / "secure_upload_sessions";
  // One entry is left in the state folder after a successful upload. Finding it under the
  // temporary APPDATA also shows that the folder follows that variable.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(state_folder), std::filesystem::directory_iterator()),
      1);
  // The fake records a signature error for each request it gets; all of them must be empty.
  for (const auto& r : cos_->requests()) EXPECT_EQ(r.signature_error, "");
}

TEST_F(SecureUploadTest, FailuresBecomeTheServicesErrorRecords) {
  const auto file = input("a.wav", "audio");
  // One failure: change_settings alters the settings, script prepares the fakes, and expected is
  // the error that the caller must receive.
  struct Case {
    std::string name;
    UploadService service;
    std::filesystem::path path;
    std::function<void(SecureUploadConfig&)> change_settings;
    std::function<void()> script;
    CliError expected;
  };
  const auto no_change = [](SecureUploadConfig&) {};
  const auto no_script = [] {};
  // The cases run through the steps of an upload: the file, the keys, the session, the target and
  // the parts. OCR and ASR have their own error codes and wording, so several steps appear for
  // both.
  const std::vector<Case> cases = {
      {"empty file", UploadService::ocr, input("empty.pdf", ""), no_change, no_script,
       CliError(ErrorCode::FILE_READ_FAILED, "上传文件为空", "请传入非空 PDF 或图片文件")},
      {"empty audio", UploadService::asr, input("empty.wav", ""), no_change, no_script,
       CliError(ErrorCode::FILE_READ_FAILED, "上传文件为空", "请传入非空文件")},
      {"bad manifest key", UploadService::ocr, file,
       [](SecureUploadConfig& s) { s.manifest_key_hex = "0x12"; }, no_script,
       CliError(ErrorCode::OCR_SUBMIT_FAILED,
                "安全上传 manifest key 不合法：invalid secret length: expected 32 bytes",
                "请检查 OCR 网关上传配置")},
      {"session refused", UploadService::ocr, file, no_change,
       [&] { sessions_service_->respond_with(testkit::FakeReply::text(500, "down")); },
       CliError(ErrorCode::OCR_SUBMIT_FAILED,
                "创建安全上传 session 失败：auth backend error: auth HTTP 500 Internal Server Error: down",
                "请确认 OCR 上传认证服务可用")},
      {"asr session refused", UploadService::asr, file, no_change,
       [&] { sessions_service_->respond_with(testkit::FakeReply::text(503, "busy")); },
       CliError(ErrorCode::ASR_SUBMIT_FAILED,
                "创建 ASR 安全上传 session 失败：auth backend error: auth HTTP 503 Service Unavailable: busy",
                "请确认 ASR 上传认证服务可用")},
      {"bucket of another host", UploadService::ocr, file, no_change,
       [&] {
         // The session is granted here, and just its bucket is bad. The failure therefore carries
         // the message of the upload step and not that of the session step.
         auto grant = testkit::grant_for(*cos_);
         grant.bucket = "evil.example.com/x-125";
         sessions_service_->respond_with(testkit::FakeReply::json(200, testkit::session_grant_json(grant)));
       },
       CliError(ErrorCode::OCR_SUBMIT_FAILED,
                "端到端加密上传失败：sink error: object backend error: the upload session's COS bucket is "
                "not a DNS "
                "label of the form name-appid",
                "请确认网络可访问 COS 上传地址后重试")},
      {"part size too small", UploadService::ocr, file, [](SecureUploadConfig& s) { s.part_size = 1024; },
       no_script,
       CliError(ErrorCode::OCR_SUBMIT_FAILED,
                "端到端加密上传失败：part size 1024 is outside the range 1048576 to 5368709120 bytes",
                "请确认网络可访问 COS 上传地址后重试")},
      {"asr part refused", UploadService::asr, file, no_change, [&] { cos_->fail_part(1, 403, "denied"); },
       CliError(ErrorCode::ASR_SUBMIT_FAILED,
                "ASR 端到端加密上传失败：sink error: object backend error: COS HTTP 403 Forbidden: denied",
                "请确认网络可访问 COS 上传地址后重试")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh fakes for every case
    // The script runs after SetUp, because that call replaces the session service and an answer
    // prepared earlier would be lost with the old one.
    c.script();
    SecureUploadConfig s = settings();
    c.change_settings(s);
    auto result = secure_upload_file(c.service, c.path, token, s, options());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected) << result.error().message();
    // The store's secret key must not show up in a message meant for the user.
    EXPECT_EQ(result.error().message().find("fake-secret-key"), std::string::npos);
    // A part size out of range is refused before a session is requested, so no upload credentials
    // are issued for it.
    if (c.name == "part size too small") {
      EXPECT_TRUE(sessions_service_->session_requests().empty());
    }
  }
}

// The token source's own error must come back as it is, without the wording of the upload service
// around it, and no session may be requested without a token.
TEST_F(SecureUploadTest, TokenSourceErrorEndsTheUploadUnchanged) {
  const CliError refused(ErrorCode::AUTH_NOT_LOGGED_IN, "未登录", "请先登录");
  auto result = secure_upload_file(
      UploadService::asr, input("a.mp3", "x"), [&]() -> cvcli::CliResult<std::string> { return refused; },
      settings(), options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), refused);
  EXPECT_TRUE(sessions_service_->session_requests().empty());
}

TEST(SecureUploadConfigTest, ReadsTheGatewaySettings) {
  // A null part_size counts as unset, and an unknown member is ignored.
  auto config = parse_secure_upload_config(
      R"({"auth_url":"https://u","wrapping_key_hex":"w","manifest_key_hex":"m","state_key_hex":"s","part_size":null,"other":1})");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->auth_url, "https://u");
  EXPECT_FALSE(config->part_size);
  EXPECT_EQ(
      parse_secure_upload_config(
          R"({"auth_url":"u","wrapping_key_hex":"w","manifest_key_hex":"m","state_key_hex":"s","part_size":5242880})")
          ->part_size,
      5242880u);
  // The state key is missing, and it has no default.
  EXPECT_FALSE(
      parse_secure_upload_config(R"({"auth_url":"u","wrapping_key_hex":"w","manifest_key_hex":"m"})"));
  // A repeated member is refused, where the JSON library by itself would keep one of the two
  // values.
  EXPECT_FALSE(parse_secure_upload_config(
      R"({"auth_url":"u","auth_url":"v","wrapping_key_hex":"w","manifest_key_hex":"m","state_key_hex":"s"})"));
  // The part size is unsigned, so -1 must be an error and not wrap round to a huge number.
  EXPECT_FALSE(parse_secure_upload_config(
      R"({"auth_url":"u","wrapping_key_hex":"w","manifest_key_hex":"m","state_key_hex":"s","part_size":-1})"));
}

}  // namespace
}  // namespace corvane::uploader::testing
