// MCP tool calls never wait for one another: calls that hang on the gateway, and uploads in
// flight, leave a further `ocr_status` and `capabilities` answering at once. The real tools run on
// a small runtime against the fake OCR gateway, its upload fakes and the fake link broker.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/rfc3339.h"
#include "mcp/tool_router.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_broker.h"
#include "testkit/fake_gateways.h"

namespace corvane::cvcli::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long an independent call may take while the others wait.
constexpr auto kAnswerBound = 1s;
constexpr std::size_t kHangingCalls = 8;
constexpr std::size_t kUploads = 4;
constexpr std::uintmax_t kUploadBytes = 64u << 20;

class McpToolIndependenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::FakeGatewayOptions options;
    options.keep_cos_bodies = false;
    ocr_ = testkit::FakeOcrGateway::start(options);
    ASSERT_TRUE(ocr_);
    // Task ids starting with "hang" never get an answer; the others are running.
    ocr_->http().on("GET", "/v1/jobs/{task_id}", [](const net::ServerRequest& r) {
      if (r.params.at("task_id").starts_with("hang")) return testkit::FakeReply::hang_forever();
      return testkit::FakeReply::json(200, R"({"status":"running"})");
    });
    broker_ = std::make_unique<testkit::FakeBroker>(R"(\\.\pipe\corvane-link-cvcli-independence)");
    broker_->respond([this](const testkit::FakeBrokerRequest& r) {
      return testkit::FakeBrokerAnswer::token(
          r, r.json.value("audience", std::string()), ocr_->access_token(),
          UtcInstant::from(std::chrono::system_clock::now() + std::chrono::minutes(10)));
    });
    const auto profile = folder_.path() / "Users" / "tester";
    env_.set("CORVANE_MACHINE_ROOT", folder_.path().string());
    env_.set("APPDATA", (profile / "AppData" / "Roaming").string());
    env_.set("LOCALAPPDATA", (profile / "AppData" / "Local").string());
    env_.set("CVCLI_AUTH_PROVIDER", "link");
    env_.set("CVCLI_LINK_BROKER_ENDPOINT", broker_->endpoint());
    env_.set("CVCLI_LINK_BROKER_CAPABILITY", testkit::test_capability('i'));
    env_.set("CVCLI_OCR_BASE_URL", ocr_->base_url());
    env_.set("CORVANE_TEST_COS_ENDPOINT", "http://localhost:" + std::to_string(ocr_->cos().port()));
    tools_ = build_mcp_tool_router();
  }

  void TearDown() override {
    // Stops the gateway and its upload fakes: hanging exchanges and uploads end at once, so every
    // call finishes before the runtime goes.
    ocr_.reset();
    for (auto& call : calls_) call.wait_for(30s);
    runtime_.join();
  }

  std::future<Json> call(const std::string& tool, Json arguments) {
    auto route = tools_->at(tool).call;
    return asio::co_spawn(
        runtime_, [route, arguments]() { return route(&arguments); }, asio::use_future);
  }

  // Starts the call and waits for its answer within kAnswerBound; the answer, or null.
  Json answer_within_bound(const std::string& tool, Json arguments) {
    auto answer = call(tool, std::move(arguments));
    if (answer.wait_for(kAnswerBound) != std::future_status::ready) {
      calls_.push_back(std::move(answer));
      return nullptr;
    }
    return answer.get();
  }

  void start_hanging_calls() {
    for (std::size_t i = 0; i < kHangingCalls; ++i) {
      calls_.push_back(call("ocr_status", Json{{"task_id", "hang-" + std::to_string(i)}}));
    }
    ASSERT_TRUE(ocr_->http().wait_for_requests(kHangingCalls, 10s)) << "the calls never reached the gateway";
  }

  void expect_independent_calls_answer() {
    const Json status = answer_within_bound("ocr_status", Json{{"task_id", "t-9"}});
    ASSERT_FALSE(status.is_null()) << "ocr_status waited for the other calls";
    EXPECT_EQ(status["structuredContent"]["status"]["status"], "running") << status;
    const Json capabilities = answer_within_bound("capabilities", Json::object());
    ASSERT_FALSE(capabilities.is_null()) << "capabilities waited for the other calls";
    EXPECT_EQ(capabilities["isError"], false);
  }

  platform::testing::TempFolder folder_;
  platform::testing::ScopedObjectNamespace namespace_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<testkit::FakeOcrGateway> ocr_;
  std::unique_ptr<testkit::FakeBroker> broker_;
  std::shared_ptr<const ToolTable> tools_;
  // Two runtime threads: fewer than the calls in flight, as on a small machine.
  asio::thread_pool runtime_{2};
  std::vector<std::future<Json>> calls_;
};

TEST_F(McpToolIndependenceTest, CallsHangingOnTheGatewayHoldUpNoOtherCall) {
  start_hanging_calls();
  expect_independent_calls_answer();
  for (const auto& call : calls_) EXPECT_NE(call.wait_for(0s), std::future_status::ready);
}

TEST_F(McpToolIndependenceTest, UploadsInFlightHoldUpNoOtherCall) {
  start_hanging_calls();
  // The uploads run to the submit, which never answers, so they stay in flight to the end.
  ocr_->http().on("POST", "/v1/documents-cos", testkit::FakeReply::hang_forever());
  for (std::size_t i = 0; i < kUploads; ++i) {
    const auto path = folder_.path() / ("scan-" + std::to_string(i) + ".pdf");
    ASSERT_TRUE(platform::write_file(path, ""));
    std::filesystem::resize_file(path, kUploadBytes);  // sparse: cheap to make, read in full
    calls_.push_back(call("ocr_submit", Json{{"file_path", path.string()}}));
  }
  // Each upload has asked for its settings: all four are past their checks and busy.
  const auto settings_asked = [&] { return ocr_->http().requests("GET", "/v1/upload/config").size(); };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (settings_asked() < kUploads && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(settings_asked(), kUploads);
  expect_independent_calls_answer();
  for (const auto& call : calls_) EXPECT_NE(call.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::cvcli::mcp
