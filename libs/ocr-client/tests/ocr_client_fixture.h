// A fake OCR gateway with its upload fakes, a private APPDATA and an OCR client pointed at them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ocr_client/ocr_client.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_gateways.h"
#include "testkit/run_awaitable.h"

namespace corvane::cvcli::testing {

// Supplies a token source that answers any service with the same fixed token, and points the
// object upload at plain HTTP on localhost. The token is captured by value in both lambdas because
// the inner one outlives the call that creates it.
inline ServiceClientDeps deps_with_token(std::string token, std::uint16_t cos_port) {
  ServiceClientDeps deps;
  deps.make_token_source = [token](const Config&) -> CliResult<AccessTokenSource> {
    return AccessTokenSource([token](GatewayService) -> CliResult<std::string> { return token; });
  };
  deps.upload.cos_endpoint = uploader::CosEndpoint{"http", "localhost", cos_port};
  return deps;
}

class OcrClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Moves the per-user data folder into the temporary folder, so a test does not touch the real
    // profile.
    env_.set("APPDATA", (temp_.path() / "AppData").string());
    gateway_ = testkit::FakeOcrGateway::start();
    ASSERT_TRUE(gateway_);
    config_ = Config::defaults();
    // The extra slashes check the URL joining: the request tests still expect targets with a
    // single leading slash, such as "/v1/jobs/a%2Fb".
    config_.services.ocr.base_url = gateway_->base_url() + "//";
  }

  // An empty token stands for the one the fake gateway accepts. `config_` is copied at this call,
  // so a test must change it beforehand.
  OcrClient client(std::string token = {}) {
    auto made = OcrClient::create(
        config_, deps_with_token(token.empty() ? gateway_->access_token() : token, gateway_->cos().port()));
    EXPECT_TRUE(made);
    return std::move(made).value();
  }

  std::filesystem::path input(const std::string& name, const std::string& content) {
    const auto path = temp_.path() / platform::utf8_path(name);
    EXPECT_TRUE(platform::write_file(path, content));
    return path;
  }

  platform::testing::TempFolder temp_;
  platform::testing::ScopedEnv env_;
  std::unique_ptr<testkit::FakeOcrGateway> gateway_;
  Config config_;
};

}  // namespace corvane::cvcli::testing
