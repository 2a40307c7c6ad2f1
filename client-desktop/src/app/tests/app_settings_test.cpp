#include <gtest/gtest.h>

#include <stdexcept>

#include "app/app_settings.h"
#include "files/app_data_dir.h"
#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::client {
namespace {

constexpr std::string_view kProduction = "https://provision.example";
constexpr std::string_view kTest = "https://provision-test.example:3100";

struct ValidationCase {
  std::string address;
  std::string domain;
  std::string expected_address;  // or the error text
  std::string expected_domain;   // empty when an error is expected
};

TEST(AppSettingsValidation, AddressesAndDomainsGiveTheirTexts) {
  const std::string ok_domain = "corp.example";
  const ValidationCase cases[] = {
      {"  https://vpn.example.com///  ", ok_domain, "https://vpn.example.com", ok_domain},
      {"HTTPS://Vpn.Example.com:8443/api", ok_domain, "HTTPS://Vpn.Example.com:8443/api", ok_domain},
      {"http:vpn.example.com", ok_domain, "http:vpn.example.com", ok_domain},
      {"", ok_domain, "VPN 服务地址不能为空", ""},
      {" /// ", ok_domain, "VPN 服务地址不能为空", ""},
      {"vpn.example.com", ok_domain, "VPN 服务地址格式不正确，需包含 http:// 或 https://", ""},
      {"https://", ok_domain, "VPN 服务地址格式不正确，需包含 http:// 或 https://", ""},
      {"https://exa mple.com", ok_domain, "VPN 服务地址格式不正确，需包含 http:// 或 https://", ""},
      {"https://example.com:99999", ok_domain, "VPN 服务地址格式不正确，需包含 http:// 或 https://", ""},
      {"http://999.1.1.1", ok_domain, "VPN 服务地址格式不正确，需包含 http:// 或 https://", ""},
      {"http://ex%2Fample", ok_domain, "VPN 服务地址格式不正确，需包含 http:// 或 https://", ""},
      {"http://:@vpn.example", ok_domain, "http://:@vpn.example", ok_domain},
      {"http://[::1]:8080", ok_domain, "http://[::1]:8080", ok_domain},
      {"ftp://example.com", ok_domain, "VPN 服务地址仅支持有效的 http:// 或 https:// 地址", ""},
      {"mailto:ops@example.com", ok_domain, "VPN 服务地址仅支持有效的 http:// 或 https:// 地址", ""},
      {"https:///example.com", ok_domain, "VPN 服务地址仅支持有效的 http:// 或 https:// 地址", ""},
      {"https://user@example.com", ok_domain, "VPN 服务地址不能包含账号或密码", ""},
      {"https://user:secret@example.com", ok_domain, "VPN 服务地址不能包含账号或密码", ""},
      {"https://example.com?", ok_domain, "VPN 服务地址不能包含查询参数或片段", ""},
      {"https://example.com/#", ok_domain, "VPN 服务地址不能包含查询参数或片段", ""},
      {"https://example.com/?a=1", ok_domain, "VPN 服务地址不能包含查询参数或片段", ""},
      {"https://vpn.example", "  .Corp.EXAMPLE.  ", "https://vpn.example", "corp.example"},
      {"https://vpn.example", "\u212Aorp.example", "https://vpn.example", "korp.example"},
      {"https://vpn.example", "...", "管理域名不能为空", ""},
      {"https://vpn.example", "  ", "管理域名不能为空", ""},
      {"https://vpn.example", "corp..example", "管理域名格式无效，请检查空标签、连字符位置和长度", ""},
      {"https://vpn.example", "-corp.example", "管理域名格式无效，请检查空标签、连字符位置和长度", ""},
      {"https://vpn.example", "corp-.example", "管理域名格式无效，请检查空标签、连字符位置和长度", ""},
      {"https://vpn.example", std::string(64, 'a') + ".example",
       "管理域名格式无效，请检查空标签、连字符位置和长度", ""},
      {"https://vpn.example", std::string(63, 'a') + ".example", "https://vpn.example",
       std::string(63, 'a') + ".example"},
      {"https://vpn.example", "corp_x.example", "管理域名格式无效，请检查空标签、连字符位置和长度", ""},
      {"https://vpn.example", "公司.example", "管理域名格式无效，请检查空标签、连字符位置和长度", ""},
  };
  for (const auto& c : cases) {
    auto result = validate_app_settings(AppSettings{c.address, c.domain});
    if (c.expected_domain.empty()) {
      ASSERT_FALSE(result) << c.address << " | " << c.domain;
      EXPECT_EQ(result.error().message(), c.expected_address) << c.address << " | " << c.domain;
    } else {
      ASSERT_TRUE(result) << c.address << " | " << c.domain << ": " << result.error().message();
      EXPECT_EQ(result->provision_api_url, c.expected_address);
      EXPECT_EQ(result->managed_domain, c.expected_domain);
    }
  }
  // 253 bytes is the longest domain.
  std::string label(61, 'b');
  std::string long_domain = label + "." + label + "." + label + "." + label + ".x";  // 4*62 + 1 = 249
  EXPECT_TRUE(validate_app_settings({"https://a.example", long_domain + "abcd"}));
  EXPECT_FALSE(validate_app_settings({"https://a.example", long_domain + "abcde"}));
}

TEST(AppSettingsFile, ObjectAndArrayFormsLoadAndBadFormsAreRefused) {
  EXPECT_EQ(serialize_app_settings({"https://a.example", "corp.example"}),
            R"({"provision_api_url":"https://a.example","managed_domain":"corp.example"})");
  AppSettings expected{"https://a.example", "corp.example"};
  EXPECT_EQ(*parse_app_settings(
                R"( {"managed_domain":"corp.example","provision_api_url":"https://a.example","x":1} )"),
            expected);
  EXPECT_EQ(*parse_app_settings("\n[\"https://a.example\", \"corp.example\"]\n"), expected);
  for (const char* bad : {R"({"provision_api_url":"a","provision_api_url":"b","managed_domain":"c"})",
                          R"({"provision_api_url":"a"})", R"({"provision_api_url":1,"managed_domain":"c"})",
                          R"(["a"])", R"(["a","b","c"])", R"(["a",2])",
                          R"({"provision_api_url":"a","managed_domain":"c"} x)", "\"text\"", ""}) {
    EXPECT_FALSE(parse_app_settings(bad)) << bad;
  }
}

class AppSettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("APPDATA", (folder_.path() / "Roaming").string());
    env_.set("LOCALAPPDATA", (folder_.path() / "Local").string());
    ASSERT_TRUE(platform::create_dir_all(folder_.path() / "Roaming"));
    ASSERT_TRUE(platform::create_dir_all(folder_.path() / "Local"));
  }
  std::optional<std::string> file_text() {
    auto text = read_app_data_file(kAppSettingsFileName);
    return text ? *text : std::nullopt;
  }
  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  AppSettings defaults_{std::string(kProduction), "default.example"};
};

TEST_F(AppSettingsStore, LoadFallsBackToDefaultsSilentlyAndLeavesTheFile) {
  EXPECT_EQ(load_app_settings(defaults_, kProduction, kTest).settings, defaults_);
  EXPECT_FALSE(file_text());  // no file is written for defaults
  for (std::string bad :
       {std::string("{"), std::string(R"({"provision_api_url":"ftp://x","managed_domain":"a.b"})")}) {
    ASSERT_TRUE(write_app_data_file(kAppSettingsFileName, bad));
    auto loaded = load_app_settings(defaults_, kProduction, kTest);
    EXPECT_EQ(loaded.settings, defaults_);
    EXPECT_FALSE(loaded.legacy_migration);
    EXPECT_EQ(file_text(), bad);
  }
  ASSERT_TRUE(write_app_data_file(kAppSettingsFileName, R"(["https://mine.example/ ", " Mine.Example"])"));
  EXPECT_EQ(load_app_settings(defaults_, kProduction, kTest).settings,
            (AppSettings{"https://mine.example", "mine.example"}));
}

TEST_F(AppSettingsStore, TheLegacyTestAddressIsMigratedOnlyWhenTheDefaultIsProduction) {
  ASSERT_TRUE(write_app_data_file(kAppSettingsFileName,
                                  serialize_app_settings({std::string(kTest) + "/", "kept.example"})));
  auto loaded = load_app_settings(defaults_, kProduction, kTest);
  EXPECT_EQ(loaded.settings, (AppSettings{std::string(kProduction), "kept.example"}));
  ASSERT_TRUE(loaded.legacy_migration);
  ASSERT_TRUE(migrate_legacy_app_settings(*loaded.legacy_migration));
  EXPECT_EQ(file_text(), serialize_app_settings({std::string(kProduction), "kept.example"}));

  // With the default pointed elsewhere (environment), the stored test address stays.
  ASSERT_TRUE(write_app_data_file(kAppSettingsFileName,
                                  serialize_app_settings({std::string(kTest), "kept.example"})));
  auto elsewhere = load_app_settings({"https://other.example", "d.example"}, kProduction, kTest);
  EXPECT_EQ(elsewhere.settings.provision_api_url, kTest);
  EXPECT_FALSE(elsewhere.legacy_migration);
}

TEST_F(AppSettingsStore, UpdatesValidateAndWriteBeforeTheyChangeMemory) {
  SettingsOperationLock operation_lock;
  auto cell = make_settings_cell(defaults_);
  auto set_to = [](AppSettings wanted) {
    return [wanted](const AppSettings&) -> Result<AppSettings> { return wanted; };
  };

  // Invalid: nothing changes.
  auto invalid = update_app_settings(operation_lock, cell, set_to({"ftp://x", "a.example"}));
  EXPECT_EQ(invalid.error().message(), "VPN 服务地址仅支持有效的 http:// 或 https:// 地址");
  EXPECT_FALSE(file_text());

  // The writer fails: memory unchanged.
  auto failed = update_app_settings(
      operation_lock, cell, set_to({"https://new.example", "n.example"}),
      [](const AppSettings&) -> Status { return Error("Cannot write app_settings.json: disk full"); });
  EXPECT_EQ(failed.error().message(), "Cannot write app_settings.json: disk full");
  EXPECT_EQ(*read_app_settings(cell), defaults_);

  // A holder of the settings lock failed: a whole-record update writes the file first and then
  // reports the lock, and the next start loads the new record.
  try {
    auto guard = cell->lock();
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  auto crashed =
      update_app_settings(operation_lock, cell, AppSettings{" https://new.example/ ", "New.example"});
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "Lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(file_text(), serialize_app_settings({"https://new.example", "new.example"}));
  EXPECT_EQ(load_app_settings(defaults_, kProduction, kTest).settings,
            (AppSettings{"https://new.example", "new.example"}));

  // An update built from the current record cannot read it: it fails before writing anything.
  auto from_current =
      update_app_settings(operation_lock, cell, [](const AppSettings& current) -> Result<AppSettings> {
        return AppSettings{"https://other.example", current.managed_domain};
      });
  ASSERT_FALSE(from_current);
  EXPECT_EQ(from_current.error().message(),
            "Settings lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(file_text(), serialize_app_settings({"https://new.example", "new.example"}));
}

TEST_F(AppSettingsStore, ANewRecordWrittenBeforeTheSwapSurvivesForTheNextStart) {
  SettingsOperationLock operation_lock;
  auto cell = make_settings_cell(defaults_);
  // The swap fails (the lock's holder failed between the candidate read and the swap); the file
  // already holds the new record.
  auto poison_then_save = [&](const AppSettings& settings) -> Status {
    Status saved = save_app_settings_file(settings);
    try {
      auto guard = cell->lock();
      throw std::runtime_error("crash");
    } catch (const std::runtime_error&) {
    }
    return saved;
  };
  auto result = update_app_settings(
      operation_lock, cell,
      [](const AppSettings&) -> Result<AppSettings> {
        return AppSettings{"https://new.example/", "new.example"};
      },
      poison_then_save);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(load_app_settings(defaults_, kProduction, kTest).settings,
            (AppSettings{"https://new.example", "new.example"}));
  EXPECT_EQ(read_app_settings(cell).error().message(),
            "Settings lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace corvane::client
