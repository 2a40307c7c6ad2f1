#include "commands/network_probes.h"

#include <gtest/gtest.h>

#include "commands/doctor_report.h"
#include "testkit/http_fake.h"
#include "testkit/run_awaitable.h"

namespace corvane::cvcli {
namespace {

using testkit::FakeReply;
using testkit::run_awaitable;

class NetworkProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = testkit::FakeHttpServer::start();
    ASSERT_TRUE(fake_);
    config_ = Config::defaults();
    config_.services.ocr.base_url = fake_->url("/ocr//");
    config_.services.ocr.health_path = "health";
    config_.services.asr.base_url = fake_->url("/asr");
    config_.network.timeout_seconds = 1;
  }
  std::unique_ptr<testkit::FakeHttpServer> fake_;
  Config config_;
};

TEST_F(NetworkProbesTest, HealthProbeTexts) {
  fake_->on("GET", "/ocr/health", FakeReply::text(204, ""));
  auto ok = run_awaitable(probe_ocr_health(config_));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->message, "OCR 服务健康");
  EXPECT_EQ(ok->status_code, 204);
  EXPECT_EQ(fake_->requests().at(0).header("Authorization"), std::nullopt);

  auto missing = run_awaitable(probe_asr_health(config_));  // no route: 404
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CliError(ErrorCode::NET_SERVICE_UNHEALTHY, "ASR health check 返回 404 Not Found",
                                      "请联系 ASR 服务管理员"));

  fake_->on("GET", "/asr/healthz", FakeReply::hang_forever());
  auto slow = run_awaitable(probe_asr_health(config_));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().code(), ErrorCode::NET_TIMEOUT);
  EXPECT_TRUE(slow.error().message().starts_with("无法访问 ASR 服务：")) << slow.error().message();
  EXPECT_EQ(slow.error().suggestion(), "请确认集团 VPN/Ziti 已连接");

  config_.services.ocr.base_url = "not a url";
  auto bad = run_awaitable(probe_ocr_health(config_));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::NET_ZITI_UNREACHABLE);
  EXPECT_TRUE(bad.error().message().starts_with("无法访问 OCR 服务：")) << bad.error().message();
  EXPECT_EQ(bad.error().suggestion(), "请确认生产服务地址配置正确，且集团 VPN/Ziti 客户端已连接");

  config_.services.ocr.base_url = "  ";
  const std::size_t before = fake_->request_count();
  for (auto* probe : {&probe_ocr_health, &probe_ocr_capabilities}) {
    auto blank = run_awaitable((*probe)(config_));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), CliError(ErrorCode::CONFIG_MISSING, "OCR 服务地址未配置",
                                      "生产环境请设置 CVCLI_OCR_BASE_URL；测试环境可设置 CVCLI_ENV=test"));
  }
  EXPECT_EQ(fake_->request_count(), before);
}

TEST_F(NetworkProbesTest, CapabilitiesProbeChecksTheDocument) {
  struct Case {
    FakeReply reply;
    std::optional<std::string> message;  // none: passes
  } cases[] = {
      {FakeReply::json(200, R"({"agent_tools":{"submit_document_job":null},"default_strategy":3})"),
       std::nullopt},
      {FakeReply::json(500, "not json"), "OCR capabilities 返回 500 Internal Server Error"},
      {FakeReply::json(200, ""), "OCR capabilities 响应不是合法 JSON："},
      {FakeReply::json(200, R"({"agent_tools":["submit_document_job"]})"),
       "OCR capabilities 缺少 submit_document_job"},
  };
  for (auto& c : cases) {
    fake_->on("GET", "/ocr/v1/capabilities", c.reply);
    auto result = run_awaitable(probe_ocr_capabilities(config_));
    if (!c.message) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->message, "OCR capabilities 正常");
      EXPECT_EQ(result->default_strategy, std::nullopt);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), ErrorCode::NET_SERVICE_UNHEALTHY);
    EXPECT_TRUE(result.error().message().starts_with(*c.message)) << result.error().message();
  }
}

TEST(DoctorReportTest, ConfigCheckAndReportText) {
  Config config = Config::defaults();
  config.services.asr.audience = " ";
  EXPECT_EQ(doctor_config_check(config, false, false)["status"], "ok");
  EXPECT_EQ(doctor_config_check(config, true, false)["status"], "ok");
  EXPECT_EQ(doctor_config_check(config, false, true)["code"], "CONFIG_MISSING");

  const std::vector<Json> checks = {
      Json{{"name", "version"}, {"status", "ok"}, {"message", "0.5.7"}},
      Json{{"name", "x"}, {"status", "OK"}},
      Json{{"name", "auth_status"}, {"status", "failed"}, {"message", "未登录"}, {"provider", "standalone"}}};
  EXPECT_EQ(doctor_report_text(DoctorScope::asr, checks, false, false, true, config),
            "集团 AI 工具诊断（asr）\n\n[OK] version：0.5.7\n[FAIL] x：\n[FAIL] auth_status：未登录\n\n"
            "诊断结论：当前环境未满足所选能力的使用条件。\n\n建议处理：\n1. 确认已执行 cvcli auth login；\n"
            "2. 确认集团 VPN/Ziti 客户端已连接；\n4. 确认 ASR 网关 http://gateway.corvane.ai/asr 可访问；\n");
  // The advice names the gateways the checks used, never a password or token in their address.
  Config configured = Config::defaults();
  configured.services.ocr.base_url = " https://ocr.example.test:8091/v1 ";
  configured.services.asr.base_url = "http://svc:hunter2@10.0.0.7:9000/asr?token=abc";
  const std::string advice = doctor_report_text(DoctorScope::all, {}, false, true, true, configured);
  EXPECT_TRUE(
      advice.ends_with("3. 确认 OCR 网关 https://ocr.example.test:8091/v1 可访问；\n"
                       "4. 确认 ASR 网关 http://10.0.0.7:9000/asr 可访问；\n"))
      << advice;
  const Json record =
      doctor_check_record("ocr_health", CliError(ErrorCode::NET_TIMEOUT, "m", "s").with_request_id("r"));
  EXPECT_EQ(record.dump(),
            R"({"code":"NET_TIMEOUT","message":"m","name":"ocr_health","status":"failed","suggestion":"s"})");
}

}  // namespace
}  // namespace corvane::cvcli
