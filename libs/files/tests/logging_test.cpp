/*
 * Checks how a log line is laid out, which events the filter lets through, and what the installed
 * pipeline finally writes to its file. The pipeline is shared by the whole process, so each test
 * that installs one resets it first and resets it again before reading the file. The standard
 * configuration takes the filter and the colour choice from environment variables, which therefore
 * have to be set before it is built.
 */
#include "files/logging.h"

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane {
namespace {

using platform::testing::TempFolder;

TEST(LogFormatTest, LineHoldsTimeLevelTargetMessageAndFields) {
  // display_field values are printed bare, text_field values quoted. Quote, newline, backslash and
  // ESC are escaped so that an event stays on one line, while "中" passes unchanged.
  const LogField fields[] = {display_field("pid", 42), text_field("error", "bad \"x\"\n\\ 中\x1b"),
                             display_field("ok", true)};
  // The last argument turns colour off. There are two spaces before WARN because the level is
  // right-aligned to five characters.
  EXPECT_EQ(format_log_line("2025-01-31T08:15:02.123456Z", LogLevel::warn, "corvane_vpn_helper",
                            "helper PID marker unavailable", fields, false),
            "2025-01-31T08:15:02.123456Z  WARN corvane_vpn_helper: helper PID marker unavailable pid=42 "
            "error=\"bad \\\"x\\\"\\n\\\\ 中\\u{1b}\" ok=true\n");
  const std::pair<LogLevel, std::string> levels[] = {{LogLevel::trace, "TRACE"},
                                                     {LogLevel::debug, "DEBUG"},
                                                     {LogLevel::info, " INFO"},
                                                     {LogLevel::warn, " WARN"},
                                                     {LogLevel::error, "ERROR"}};
  for (const auto& [level, text] : levels) EXPECT_EQ(log_level_text(level), text);
  const std::string colored = format_log_line("t", LogLevel::error, "x", "m", {}, true);
  // Only the level is wrapped: code 31 sets red and code 0 resets it before the target follows.
  EXPECT_NE(colored.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(LogFilterTest, StandardFilterIsInfoWithPerTargetDirectives) {
  struct Case {
    // nullopt stands for a variable that is not set.
    std::optional<std::string> variable;
    LogLevel level;
    std::string target;
    bool enabled;
  };
  // With no directive for a target the limit is info. A directive also covers the targets below
  // it, so corvane_vpn_helper=error silences a warning from corvane_vpn_helper::ziti_supervisor.
  // When two match, the longer one wins, which lets the trace event through in the next row. Level
  // names are accepted in upper or lower case.
  const Case cases[] = {
      {std::nullopt, LogLevel::info, "corvane_vpn_helper", true},
      {std::nullopt, LogLevel::debug, "corvane_vpn_helper", false},
      {"debug", LogLevel::debug, "corvane_vpn_helper", false},  // a bare level has no effect
      {"trace,corvane_vpn_helper::ziti_supervisor=debug", LogLevel::debug,
       "corvane_vpn_helper::ziti_supervisor", true},
      {"corvane_vpn_helper::ziti_supervisor=debug", LogLevel::debug, "corvane_vpn_helper", false},
      {"corvane_vpn_helper=error", LogLevel::warn, "corvane_vpn_helper::ziti_supervisor", false},
      {"corvane_vpn_helper=error,corvane_vpn_helper::ziti_supervisor=TRACE", LogLevel::trace,
       "corvane_vpn_helper::ziti_supervisor", true},
      {"net=off", LogLevel::error, "net", false},
      {"=debug,x=loud,,y", LogLevel::info, "x", true},  // malformed entries skipped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFilter::standard(c.variable).enabled(c.level, c.target), c.enabled)
        << c.variable.value_or("<unset>") << " " << c.target;
  }
  // A filter built without arguments is stricter than the standard one: error passes, warn does
  // not.
  EXPECT_TRUE(LogFilter().enabled(LogLevel::error, "x"));
  EXPECT_FALSE(LogFilter().enabled(LogLevel::warn, "x"));
}

TEST(LoggingTest, PipelineWritesFilteredLinesToTheFileOnce) {
  TempFolder dir;
  platform::testing::ScopedEnv env;
  env.set("NO_COLOR", "1");
  // Gives the two dropped events below different reasons: the warning falls to this directive, the
  // debug event to the info default.
  env.set(std::string(kLogFilterVariable), "noisy=error");
  auto file = open_rotating_log(dir / "helper.log", kHelperLogMaxBytes, kHelperLogMaxFiles);
  ASSERT_TRUE(file.ok());
  // A pipeline left installed by an earlier test would make the install below return false.
  reset_logging_for_testing();
  LoggingConfig config = standard_logging_config(*file);
  EXPECT_FALSE(config.stdout_color);
  // The file is the only output under test, so nothing goes to stdout.
  config.stdout_layer = false;
  ASSERT_TRUE(install_logging(config));
  EXPECT_FALSE(install_logging(LoggingConfig{}));  // a second pipeline is dropped

  log_info("corvane_vpn_helper", "Helper ready (idle)", {text_field("pipe", "\\\\.\\pipe\\corvane-vpn")});
  log_warn("noisy", "dropped");
  log_debug("corvane_vpn_helper", "dropped too");
  reset_logging_for_testing();

  const std::string text = *platform::read_file_bounded(dir / "helper.log", 4096);
  // The timestamp differs on each run, so the comparison starts at the first space after it.
  const auto space = text.find(' ');
  ASSERT_NE(space, std::string::npos);
  // Equality up to the end of the text also proves that neither dropped event left a line and that
  // the second install changed nothing.
  EXPECT_EQ(text.substr(space),
            "  INFO corvane_vpn_helper: Helper ready (idle) pipe=\"\\\\\\\\.\\\\pipe\\\\corvane-vpn\"\n");
  EXPECT_EQ(text.size(), space + text.substr(space).size());
  EXPECT_EQ(text[space - 1], 'Z');
  // 10 for the date, 1 for "T", 8 for the time, 1 for the dot, 6 for the microseconds and 1 for
  // "Z".
  EXPECT_EQ(space, 27u);  // 2025-01-31T08:15:02.123456Z
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST(LoggingTest, AnEventHoldingASecretKeepsOnlyItsTimeLevelAndTarget) {
  TempFolder dir;
  platform::testing::ScopedEnv env;
  // Clears any filter set in the surrounding environment, which could otherwise drop the warnings
  // this test looks for.
  env.set(std::string(kLogFilterVariable), std::nullopt);
  auto file = open_rotating_log(dir / "desktop.log", kHelperLogMaxBytes, kHelperLogMaxFiles);
  ASSERT_TRUE(file.ok());
  reset_logging_for_testing();
  LoggingConfig config = standard_logging_config(*file);
  config.stdout_layer = false;
  ASSERT_TRUE(install_logging(config));
  // In the message, in a field's value (escaped on the way), in a field's name and value.
  log_warn("t::a", "refresh failed: POST https://idp/token?refresh_token=r3fr3sh");
  log_warn("t::b", "gateway refused", {text_field("error", R"({"sessionToken":"s3ss10n"})")});
  // The value alone looks harmless; it is the field's name that marks it as a secret.
  log_warn("t::c", "request", {text_field("x-api-key", "k3y")});
  // Naming a secret is no secret.
  log_warn("t::d", "LLM capability initialization is slow; continuing safely in background");
  reset_logging_for_testing();

  const std::string text = *platform::read_file_bounded(dir / "desktop.log", 4096);
  for (const char* secret : {"r3fr3sh", "s3ss10n", "k3y"}) EXPECT_EQ(text.find(secret), std::string::npos);
  // The newline in the pattern matters: nothing of the message or its fields may follow the
  // replacement text.
  EXPECT_NE(text.find(" WARN t::a: [REDACTED: sensitive line removed]\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN t::b: [REDACTED: sensitive line removed]\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN t::c: [REDACTED: sensitive line removed]\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN t::d: LLM capability initialization is slow"), std::string::npos) << text;
}

TEST(LoggingTest, ColourFollowsNoColor) {
  platform::testing::ScopedEnv env;
  // An empty NO_COLOR counts as not set; a non-empty value turns colour off.
  env.set("NO_COLOR", "");
  // No file is needed, as the configuration is only inspected and never installed.
  EXPECT_TRUE(standard_logging_config(nullptr).stdout_color);
  env.set("NO_COLOR", std::nullopt);
  EXPECT_TRUE(standard_logging_config(nullptr).stdout_color);
  env.set("NO_COLOR", "yes");
  EXPECT_FALSE(standard_logging_config(nullptr).stdout_color);
}

}  // namespace
}  // namespace corvane
