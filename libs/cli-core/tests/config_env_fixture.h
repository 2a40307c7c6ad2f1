// A fixture that gives each test its own APPDATA folder and a process environment without any
// CVCLI_ variable; `env_` puts the environment back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::cvcli::testing {

inline constexpr const char* kConfigVariables[] = {
    "APPDATA",
    "LOCALAPPDATA",
    "CVCLI_ENV",
    "CVCLI_AUTH_ISSUER",
    "CVCLI_AUTH_CLIENT_ID",
    "CVCLI_AUTH_AUDIENCE",
    "CVCLI_OCR_BASE_URL",
    "CVCLI_ASR_BASE_URL",
    "CVCLI_ASR_AUDIENCE",
    "CVCLI_TIMEOUT_SECONDS",
};

class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kConfigVariables) env_.set(name, std::nullopt);
    env_.set("APPDATA", (folder_ / "Roaming").string());
  }

  std::filesystem::path config_path() const { return folder_ / "Roaming" / "CVCLI" / "config.toml"; }

  void write_config(const std::string& text) const {
    std::filesystem::create_directories(config_path().parent_path());
    std::ofstream(config_path(), std::ios::binary) << text;
  }

  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
};

// A complete file: every key a present file must write.
inline const char* kMinimalConfigFile = R"([auth]
issuer = "https://id.example.test/oidc"
client_id = "abcdefghijklmnopqrstu"
redirect_ports = [20001]
audience = "https://api.example.test/my-ocr-app"
scopes = ["openid"]

[services.ocr]
base_url = "http://ocr.example.test/ocr"
health_path = "/h"
submit_path = "/s"
status_path = "/st/{task_id}"
result_path = "/r/{task_id}"
max_upload_mb = 5
poll_interval_seconds = 1
task_timeout_seconds = 9

[network]
timeout_seconds = 12

[output]
default_format = "markdown"
)";

}  // namespace corvane::cvcli::testing
