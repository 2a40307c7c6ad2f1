/*
 * Exercises the configuration layer from built-in defaults to the final loaded result. The plain
 * tests build a Config in memory and pass it to the resource selection and validation functions.
 * The ConfigEnvTest tests go through Config::load(), which overlays the config file and then
 * environment variables on the defaults, so each one prepares folder_, env_ or the file before
 * loading. Most bad overrides are tolerated silently, while a missing APPDATA or a bad file makes
 * loading fail.
 */
#include "cli_core/config.h"

#include <gtest/gtest.h>

#include "config_env_fixture.h"

namespace corvane::cvcli {
namespace {

using testing::ConfigEnvTest;
using testing::kMinimalConfigFile;

TEST(ConfigDefaultsTest, BuiltInValues) {
  const Config config = Config::defaults();
  EXPECT_EQ(config.environment, "production");
  EXPECT_EQ(config.auth.redirect_ports, (std::vector<std::uint16_t>{19826, 19827, 19828}));
  EXPECT_EQ(config.auth.scopes, (std::vector<std::string>{"openid", "profile", "offline_access"}));
  EXPECT_TRUE(config.auth.resources.empty());
  // The client ID and the URLs are pinned by length, scheme and suffix alone, so a changed value
  // of the same shape still passes here.
  EXPECT_EQ(config.auth.client_id.size(), 21u);
  EXPECT_TRUE(config.auth.issuer.starts_with("https://") && config.auth.issuer.ends_with("/oidc"));
  EXPECT_TRUE(config.services.ocr.base_url.starts_with("http://") &&
              config.services.ocr.base_url.ends_with("/ocr"));
  EXPECT_EQ(config.services.ocr.max_upload_mb, 500u);
  EXPECT_EQ(config.services.ocr.poll_interval_seconds, 2u);
  EXPECT_EQ(config.services.ocr.task_timeout_seconds, 600u);
  EXPECT_EQ(config.services.asr, AsrConfig::defaults());
  EXPECT_EQ(config.services.asr.max_upload_mb, 2048u);
  EXPECT_EQ(config.services.asr.cancel_path, "/api/v1/tasks/{task_id}/cancel");
  EXPECT_EQ(config.network.timeout_seconds, 30u);
  EXPECT_EQ(config.output.default_format, "json");
}

// Keeps order and duplicates, so comparing the result with an expected list also checks the
// sequence and that repeated names were dropped.
std::vector<std::string> names(const std::vector<AuthResourceConfig>& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(r.name);
  return out;
}

// With no configured resources the built-in pair applies, and its ocr entry depends on
// auth.audience while asr does not. A configured list replaces the pair even when nothing in it
// survives, as the all-disabled row shows. An entry claims its name only if it is usable: of three
// ocr entries, the disabled one and the blank-audience one are passed over and the third is kept.
TEST(EffectiveAuthResourcesTest, Table) {
  struct Case {
    const char* what;
    std::vector<AuthResourceConfig> resources;
    std::string audience;
    std::vector<std::string> expected;
  };
  const std::string aud = "https://a/x";
  const Case cases[] = {
      {"built-in pair", {}, aud, {"ocr", "asr"}},
      {"blank OCR audience drops the built-in ocr", {}, " \t", {"asr"}},
      {"configured order kept", {{"asr", aud, true}, {"ocr", aud, true}}, aud, {"asr", "ocr"}},
      {"first of a name wins, case matters",
       {{"ocr", "a1", true}, {"ocr", "a2", true}, {"OCR", "a3", true}},
       aud,
       {"ocr", "OCR"}},
      {"all disabled: no fall-back", {{"ocr", aud, false}, {"asr", aud, false}}, aud, {}},
      {"skipped entries do not block later ones",
       {{"ocr", aud, false}, {"ocr", "  ", true}, {"ocr", "a3", true}},
       aud,
       {"ocr"}},
      {"blank name skipped, leading space kept", {{"   ", aud, true}, {" ocr", aud, true}}, aud, {" ocr"}},
  };
  for (const auto& c : cases) {
    // Starts again from the defaults so that no resources or audience carry over from the previous
    // row.
    Config config = Config::defaults();
    config.auth.resources = c.resources;
    config.auth.audience = c.audience;
    EXPECT_EQ(names(effective_auth_resources(config)), c.expected) << c.what;
  }
  // Names alone cannot tell which duplicate survived, so the audience is checked too: a1 from the
  // first entry, not a2.
  Config config = Config::defaults();
  config.auth.resources = {{"ocr", "a1", true}, {"ocr", "a2", true}};
  EXPECT_EQ(effective_auth_resources(config).at(0).audience, "a1");
}

TEST(ValidateTest, FirstFailingCheckIsReported) {
  Config config = Config::defaults();
  EXPECT_TRUE(validate_auth_config(config));
  EXPECT_TRUE(validate_ocr_service(config));
  EXPECT_TRUE(validate_asr_service(config));

  // Two faults at once: an issuer holding just an ideographic space, which counts as blank, and an
  // empty ASR address. All three validators must report the issuer, which shows that the service
  // checks run the auth check first.
  Config blank_issuer = config;
  blank_issuer.auth.issuer = "\u3000";
  blank_issuer.services.asr.base_url = "";
  for (auto status : {validate_auth_config(blank_issuer), validate_ocr_service(blank_issuer),
                      validate_asr_service(blank_issuer)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code(), ErrorCode::CONFIG_MISSING);
    EXPECT_EQ(status.error().message(), "Logto issuer 或 client_id 缺失");
    EXPECT_EQ(status.error().suggestion(), "请在配置文件或环境变量中设置 auth.issuer 和 auth.client_id");
  }

  // A blank OCR address fails the OCR check alone; ASR validation still passes.
  Config no_ocr = config;
  no_ocr.services.ocr.base_url = " ";
  ASSERT_FALSE(validate_ocr_service(no_ocr));
  EXPECT_EQ(validate_ocr_service(no_ocr).error().message(), "OCR 服务地址未配置");
  EXPECT_TRUE(validate_asr_service(no_ocr));

  // The ASR address is still set here, so a blank audience by itself is enough to trigger the
  // message that covers both values.
  Config no_asr_audience = config;
  no_asr_audience.services.asr.audience = "\n";
  ASSERT_FALSE(validate_asr_service(no_asr_audience));
  EXPECT_EQ(validate_asr_service(no_asr_audience).error().message(), "ASR 服务地址或 audience 未配置");
  EXPECT_EQ(validate_asr_service(no_asr_audience).error().suggestion(),
            "请设置 CVCLI_ASR_BASE_URL/CVCLI_ASR_AUDIENCE，或使用默认生产配置");
}

// Relies on the fixture pointing APPDATA at the Roaming folder and leaving LOCALAPPDATA unset, so
// the local lookup fails until the test sets it.
TEST_F(ConfigEnvTest, LocationsFollowTheFolderVariables) {
  EXPECT_EQ(*config_file_path(), folder_ / "Roaming" / "CVCLI" / "config.toml");
  EXPECT_EQ(*config_dir(), folder_ / "Roaming" / "CVCLI");
  auto local = local_data_dir();
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "无法定位 LOCALAPPDATA 目录");
  EXPECT_EQ(local.error().code(), ErrorCode::CONFIG_INVALID);
  env_.set("LOCALAPPDATA", (folder_ / "Local").string());
  EXPECT_EQ(*local_data_dir(), folder_ / "Local" / "CVCLI");

  // A Windows path text names a folder of the simulated machine (on Windows, that folder itself).
  env_.set("CORVANE_MACHINE_ROOT", folder_.path().string());
  env_.set("APPDATA", "C:\\Users\\ana\\AppData\\Roaming");
#ifdef _WIN32
  EXPECT_EQ(*config_file_path(),
            std::filesystem::path("C:\\Users\\ana\\AppData\\Roaming\\CVCLI\\config.toml"));
#else
  // The drive prefix is dropped and the backslashes become path separators, which places C:\Users
  // under folder_ / "Users".
  EXPECT_EQ(*config_file_path(), folder_ / "Users" / "ana" / "AppData" / "Roaming" / "CVCLI" / "config.toml");
#endif

  // Without APPDATA there is no place to look for the file, and load() passes that error on
  // instead of returning the defaults.
  env_.set("APPDATA", std::nullopt);
  for (auto path : {config_file_path(), config_dir()}) {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().code(), ErrorCode::CONFIG_INVALID);
    EXPECT_EQ(path.error().message(), "无法定位 APPDATA 目录");
    EXPECT_EQ(path.error().suggestion(), "请检查当前系统用户环境是否完整");
  }
  auto load = Config::load();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "无法定位 APPDATA 目录");
}

// A missing file is not an error, unlike a missing APPDATA.
TEST_F(ConfigEnvTest, NoFileAndNoEnvironmentGivesTheDefaults) {
  auto config = Config::load();
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, Config::defaults());
}

TEST_F(ConfigEnvTest, EnvironmentWinsOverTheFile) {
  write_config(kMinimalConfigFile);
  env_.set("CVCLI_AUTH_ISSUER", " https://other/oidc ");
  env_.set("CVCLI_AUTH_CLIENT_ID", "cid");
  env_.set("CVCLI_AUTH_AUDIENCE", "");
  env_.set("CVCLI_ASR_AUDIENCE", "https://asr.other/api");
  auto config = Config::load();
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->auth.issuer, " https://other/oidc ");  // not trimmed
  EXPECT_EQ(config->auth.client_id, "cid");
  EXPECT_EQ(config->auth.audience, "");  // an empty value is applied
  EXPECT_EQ(config->services.asr.audience, "https://asr.other/api");
  // No override touches these fields, so the file's values must remain; 12 and markdown differ
  // from the defaults of 30 and json, which proves the file was read.
  EXPECT_EQ(config->services.ocr.base_url, "http://ocr.example.test/ocr");
  EXPECT_EQ(config->network.timeout_seconds, 12u);
  EXPECT_EQ(config->output.default_format, "markdown");
  EXPECT_TRUE(validate_asr_service(*config));
  // Same outcome as the table row with a blank audience: the empty auth.audience removes ocr,
  // while asr has its own audience.
  EXPECT_EQ(names(effective_auth_resources(*config)), std::vector<std::string>{"asr"});
}

// Accepts digits with at most one leading plus, and zero counts as a value. Spaces, signs,
// fractions or suffixes make the override ignored, leaving the default 30 with no error. The upper
// limit is the largest 64-bit value, 18446744073709551615; one more overflows and is ignored as
// well.
TEST_F(ConfigEnvTest, TimeoutOverrideAcceptsOnlyPlainUnsignedNumbers) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"+45", 45}, {"0", 0},    {"18446744073709551615", 18446744073709551615ull},
      {"45 ", 30}, {" 45", 30}, {"-1", 30},
      {"4.5", 30}, {"45s", 30}, {"+", 30},
      {"", 30},    {"++4", 30}, {"18446744073709551616", 30},
  };
  for (const auto& [value, expected] : cases) {
    env_.set("CVCLI_TIMEOUT_SECONDS", value);
    auto config = Config::load();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->network.timeout_seconds, expected) << "value '" << value << "'";
  }
}

// Surrounding whitespace is trimmed, including the ideographic space, and a blank label becomes
// production. Lowercasing covers ASCII letters only, so the capital Ü stays as it is.
TEST_F(ConfigEnvTest, EnvironmentLabelIsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {" Test ", "test"}, {"PRODUCTION", "production"},       {"", "production"}, {" \t ", "production"},
      {"Ünit", "Ünit"},   {"\u3000Staging\u3000", "staging"},
  };
  for (const auto& [value, expected] : cases) {
    env_.set("CVCLI_ENV", value);
    auto config = Config::load();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->environment, expected) << "value '" << value << "'";
  }
}

TEST_F(ConfigEnvTest, BlankServiceEndpointsFallBackToBuiltIns) {
  env_.set("CVCLI_OCR_BASE_URL", "");
  env_.set("CVCLI_ASR_BASE_URL", "   ");
  env_.set("CVCLI_ASR_AUDIENCE", "\t");
  auto config = Config::load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->services.ocr.base_url, kBuiltinOcrBaseUrl);
  EXPECT_EQ(config->services.asr.base_url, kBuiltinAsrBaseUrl);
  EXPECT_EQ(config->services.asr.audience, kBuiltinAsrAudience);
  EXPECT_TRUE(validate_ocr_service(*config));

  // Trimming serves only to decide whether the value is blank; a non-blank address is stored with
  // its spaces.
  env_.set("CVCLI_OCR_BASE_URL", " http://x/ocr ");
  EXPECT_EQ(Config::load()->services.ocr.base_url, " http://x/ocr ");

  // The issuer has no such fall-back: the empty override is applied, loading succeeds, and the
  // problem surfaces only in validation.
  env_.set("CVCLI_AUTH_ISSUER", "");
  config = Config::load();
  ASSERT_TRUE(config);
  EXPECT_FALSE(validate_auth_config(*config));
}

// The byte 0xFF never occurs in valid UTF-8, so the override is dropped and the built-in client ID
// stays, without failing the load.
TEST_F(ConfigEnvTest, OverrideThatIsNotUnicodeIsSkipped) {
  env_.set("CVCLI_AUTH_CLIENT_ID", "bad\xff");
  auto config = Config::load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->auth.client_id, kBuiltinClientId);
}

TEST_F(ConfigEnvTest, UnreadableOrMalformedFileIsConfigInvalid) {
  std::filesystem::create_directories(config_path());  // a folder where the file belongs
  auto folder = Config::load();
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code(), ErrorCode::CONFIG_INVALID);
  EXPECT_TRUE(folder.error().message().starts_with("无法读取配置文件：")) << folder.error().message();
  EXPECT_EQ(folder.error().suggestion(), "请检查配置文件权限或重新生成配置");
  // The folder must go before write_config can create a file at the same path.
  std::filesystem::remove(config_path());

  // The bad bytes sit inside a TOML comment, so the failure comes from decoding the text, not from
  // its syntax, and is reported like an unreadable file.
  write_config(std::string(kMinimalConfigFile) + "# \xff\xfe\n");
  auto not_utf8 = Config::load();
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().message().starts_with("无法读取配置文件：")) << not_utf8.error().message();

  write_config("[network\n");
  // A valid override does not rescue a broken file; the syntax error is still returned.
  env_.set("CVCLI_ENV", "test");
  auto syntax = Config::load();
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().code(), ErrorCode::CONFIG_INVALID);
  // The compared prefix stops before the column number, so the test fixes the line but not the
  // exact position.
  EXPECT_TRUE(syntax.error().message().starts_with("配置文件格式不合法：TOML parse error at line 1, column "))
      << syntax.error().message();
  EXPECT_EQ(syntax.error().suggestion(), "请参考 config.example.toml 修正配置");
}

}  // namespace
}  // namespace corvane::cvcli
