// A fixture that gives each test its own APPDATA folder and a process environment without any
// CVCLI_ variable, and puts the environment back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "platform/environment.h"

namespace corvane::cvcli::testing {

inline constexpr const char* kConfigVariables[] = {
    "APPDATA",           "LOCALAPPDATA",         "CVCLI_ENV",          "CVCLI_AUTH_ISSUER",
    "CVCLI_AUTH_CLIENT_ID", "CVCLI_AUTH_AUDIENCE", "CVCLI_OCR_BASE_URL", "CVCLI_ASR_BASE_URL",
    "CVCLI_ASR_AUDIENCE", "CVCLI_TIMEOUT_SECONDS",
};

class ConfigEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kConfigVariables) {
      saved_[name] = platform::get_env(name);
      platform::unset_env(name);
    }
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("cli-core-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(root_ / "Roaming");
    platform::set_env("APPDATA", (root_ / "Roaming").string());
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        platform::set_env(name, *value);
      } else {
        platform::unset_env(name);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path config_path() const { return root_ / "Roaming" / "CVCLI" / "config.toml"; }

  void write_config(const std::string& text) const {
    std::filesystem::create_directories(config_path().parent_path());
    std::ofstream(config_path(), std::ios::binary) << text;
  }

  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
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
