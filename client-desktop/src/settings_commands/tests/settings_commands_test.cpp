// The device, settings and link commands, called through their registered bodies the way the
// dispatcher calls them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/deep_links.h"
#include "app_config/runtime_config.h"
#include "base/hex.h"
#include "base/random.h"
#include "files/app_data_dir.h"
#include "files/child_output.h"
#include "helper_client_test_support.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_registry.h"
#include "platform/testing/temp_folder.h"
#include "platform/url_opener.h"
#include "settings_commands/managed_app_links.h"
#include "settings_commands/settings_commands.h"

namespace corvane::client {
namespace {

// Gives each test its own machine root, user folders, registry and command registry. The settings
// in memory start as old.example and corp.example with no settings file on disk, so a test can
// tell a kept value from a saved one.
class SettingsCommands : public ::testing::Test {
 protected:
  SettingsCommands() {
    // Set before ensure_machine_layout, which creates its folders under this root; in the other
    // order they would not land in the temporary folder.
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    // The host's real name would otherwise leak into the device name and hide the fallback.
    env_.set("COMPUTERNAME", std::nullopt);
    EXPECT_TRUE(platform::ensure_machine_layout().ok());
    env_.set("APPDATA", (root_.path() / "Roaming").string());
    env_.set("LOCALAPPDATA", (root_.path() / "Local").string());
    EXPECT_TRUE(platform::create_dir_all(root_.path() / "Roaming").ok());
    EXPECT_TRUE(platform::create_dir_all(root_.path() / "Local").ok());
    EXPECT_TRUE(register_settings_commands(registry_).ok());
    state_ = make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                            make_settings_cell({"https://old.example", "corp.example"}), nullptr, nullptr);
  }

  // The registered body's answer to `payload`, or the argument error.
  Result<OrderedJson> call(std::string_view name, OrderedJson payload = OrderedJson::object()) {
    // Takes a command the way the dispatcher does: look up, decode the arguments, run the body. An
    // argument error comes back in the same form as a command's own error, so tests check both
    // alike.
    const RegisteredCommand* command = registry_.find(name);
    if (command == nullptr) return Error("not registered");
    auto args = decode_command_args(*command->spec, CommandPayload(std::move(payload)), command->records);
    if (!args) return args.error();
    CommandContext context;
    context.state = state_;
    // A registered command has either an inline body or a task body; the task is run to its end
    // here so that call() returns a plain result.
    if (command->inline_body) return command->inline_body(context, *args);
    return runtime_.run(command->task_body(context, *args));
  }

  // OpenSSL seeds its generator from the system on first use, which on Windows reads the
  // machine's registry: it is seeded before the test's own registry replaces that.
  const std::string seeded_ = random_hex(1);
  platform::testing::ScopedRegistry hives_;  // the test's own (on Windows the machine's is real)
  // Declared before env_, so the folder is destroyed after the variables that point into it.
  platform::testing::TempFolder root_;
  platform::testing::ScopedEnv env_;
  CommandRegistry registry_;
  std::shared_ptr<AppState> state_;
  testing::TestRuntime runtime_;
};

// Builds the identity up step by step: no registry value, then only the machine ID, then the name
// and the Device ID as well.
TEST_F(SettingsCommands, DeviceIdentityFallsBackForTheNameAndTheDeviceId) {
  // The test's registry is still empty. The identity command fails with the same error, as it
  // gives no partial record without a machine ID. Only the prefix is compared, because the
  // system's own text follows it.
  EXPECT_EQ(call("get_machine_id").error().message().rfind("Registry open failed: ", 0), 0u);
  EXPECT_EQ(call("get_device_identity_info").error().message().rfind("Registry open failed: ", 0), 0u);

  auto key = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                           "SOFTWARE\\Microsoft\\Cryptography")
                 .value();
  ASSERT_TRUE(key.set_value("MachineGuid", platform::RegistryValue::string_value("{GUID-1}")).ok());
  // The registry value is hashed exactly as stored, braces included.
  const std::string machine_id = sha256_hex("{GUID-1}");
  EXPECT_EQ(call("get_machine_id").value(), OrderedJson(machine_id));

  // No COMPUTERNAME and no Device ID: the display fallback and a null identity.
  auto info = call("get_device_identity_info");
  ASSERT_TRUE(info) << info.error().message();
  // The short ID is the first 12 of the hash's 64 hex digits. The exact text also fixes the order
  // of the keys.
  EXPECT_EQ(to_compact_json(*info),
            R"({"machine_id":")" + machine_id + R"(","short_machine_id":")" + machine_id.substr(0, 12) +
                R"(","platform":"windows","device_name":"My-Device","identity_id":null})");
  // Both sources are read again on each call, so the changes show without a new fixture. The
  // blanks around " WS-7 " are trimmed.
  env_.set("COMPUTERNAME", " WS-7 ");
  ASSERT_TRUE(write_app_data_file("device_id", "dev_42").ok());
  info = call("get_device_identity_info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["device_name"], "WS-7");
  EXPECT_EQ((*info)["identity_id"], "dev_42");

  EXPECT_EQ(call("dev_login").error().message(), "Dev login is not available in release builds");
}

// Saves one record in each accepted form, then tries three bad ones and checks that neither the
// file nor the memory moved.
TEST_F(SettingsCommands, SavesAreNormalisedAndRefusalsChangeNothing) {
  // The keys come in the opposite order to the answer, with one unknown key that must be ignored.
  OrderedJson request = {{"settings",
                          {{"managed_domain", " .Corp.EXAMPLE. "},
                           {"extra", 1},
                           {"provision_api_url", " HTTPS://Vpn.Example// "}}}};
  auto saved = call("save_app_settings", request);
  ASSERT_TRUE(saved) << saved.error().message();
  // The domain loses its blanks and outer dots and is lowercased. The address loses its blanks and
  // trailing slashes but keeps its letter case.
  EXPECT_EQ(to_compact_json(*saved),
            R"({"provision_api_url":"HTTPS://Vpn.Example","managed_domain":"corp.example"})");
  // The file holds the same compact text as the answer, so what is returned is what a later start
  // would load.
  EXPECT_EQ(read_app_data_file("app_settings.json").value(), to_compact_json(*saved));
  EXPECT_EQ(call("get_app_settings").value(), *saved);

  // The array form, then refusals: the file and memory keep the last good record.
  saved = call("save_app_settings", {{"settings", {"https://two.example", "two.example"}}});
  // The two bare strings above make a JSON array, since the library builds an object only from key
  // and value pairs. The address comes first and the domain second.
  ASSERT_TRUE(saved) << saved.error().message();
  // The first value() is for the read, the second for the file being there. This text is the
  // baseline for the refusals below.
  const std::string stored = read_app_data_file("app_settings.json").value().value();
  // A lone "#" with nothing behind it is already refused as a fragment.
  EXPECT_EQ(
      call("save_app_settings",
           {{"settings", {{"provision_api_url", "https://x.example#"}, {"managed_domain", "a.example"}}}})
          .error()
          .message(),
      "VPN 服务地址不能包含查询参数或片段");
  // The address is valid here, so the empty label between the two dots of "a..b" is what decides.
  EXPECT_EQ(call("save_app_settings",
                 {{"settings", {{"provision_api_url", "https://x.example"}, {"managed_domain", "a..b"}}}})
                .error()
                .message(),
            "管理域名格式无效，请检查空标签、连字符位置和长度");
  // With managed_domain missing, the argument decoder refuses before the body runs, so the message
  // names the argument and the command instead of a settings rule.
  EXPECT_NE(call("save_app_settings", {{"settings", {{"provision_api_url", "https://x.example"}}}})
                .error()
                .message()
                .find("invalid args `settings` for command `save_app_settings`"),
            std::string::npos);
  EXPECT_EQ(read_app_data_file("app_settings.json").value().value(), stored);
  // Compared with the file's text, which shows that disk and memory still agree after the
  // refusals.
  EXPECT_EQ(call("get_app_settings").value(), OrderedJson::parse(stored));
}

// The fixture starts with corp.example, which has to survive both switches while the address
// changes.
TEST_F(SettingsCommands, EnvironmentSwitchesKeepTheDomain) {
  const BuiltInDefaults& built_in = built_in_defaults();
  // Mixed case with blanks and a newline around the word still counts as production.
  auto switched = call("set_app_environment", {{"environment", "  PrOdUcTiOn \n"}});
  ASSERT_TRUE(switched) << switched.error().message();
  EXPECT_EQ((*switched)["provision_api_url"], std::string(built_in.provision_api_url));
  EXPECT_EQ((*switched)["managed_domain"], "corp.example");
  switched = call("set_app_environment", {{"environment", "TESTING"}});
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["provision_api_url"], std::string(built_in.test_provision_api_url));
  EXPECT_EQ((*switched)["managed_domain"], "corp.example");
  // Taken after the last successful switch, so the refused words below are measured against the
  // testing address.
  const OrderedJson before = call("get_app_settings").value();
  // Near misses: an empty word, an inner blank and "tests" show that whole words are compared and
  // not prefixes.
  for (const char* word : {"staging", "", "prod uction", "tests"}) {
    EXPECT_EQ(call("set_app_environment", {{"environment", word}}).error().message(), "未知环境") << word;
  }
  EXPECT_EQ(call("get_app_settings").value(), before);
}

#ifndef _WIN32  // the oracle is the host's node, which a Windows program cannot start
// Node's WHATWG URL parser decides the same addresses as the settings check (the textual rules
// of the check, trimming and the "://" followed by "/" refusal, are applied on both sides).
constexpr const char* kSettingsOracle = R"JS(
const texts = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(texts.map((raw) => {
  const text = raw.trim().replace(/\/+$/, '');
  if (text === '') return null;
  let url;
  try { url = new URL(text); } catch { return null; }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.host === '') return null;
  const at = text.indexOf('://');
  if (at >= 0 && at + 3 < text.length && text[at + 3] === '/') return null;
  if (url.username !== '' || url.password !== '') return null;
  if (url.href.includes('?') || url.href.includes('#')) return null;
  return text;
})));
)JS";

// Sends one table of addresses to both validate_app_settings and node, then compares the verdict
// and the accepted text entry by entry. A new address needs no expected result; node supplies it.
TEST(SettingsAddresses, AcceptedFormsAgreeWithTheWhatwgParserOfNode) {
  // The address with a raw ü is split into two literals because a hex escape takes every hex digit
  // that follows, and the c of "cher" would otherwise join \xBC.
  const char* const addresses[] = {
      "https://vpn.example.com",
      " HTTPS://Vpn.Example.com:8443/api/ ",
      "http:vpn.example.com",
      "http:/vpn.example",
      "https:///vpn.example",
      "http:\\\\vpn.example",
      "HtTp://vpn.example//",
      "https://vpn.example:65535",
      "https://vpn.example:65536",
      "https://vpn.example:0",
      "http://1.2.3.4",
      "http://999.1.1.1",
      "http://0x7f.1",
      "http://[::1]:8080",
      "http://[::1",
      "http://[::ffff:1.2.3.4]",
      "http://ex%61mple.com",
      "http://ex%2Fample",
      "http://b%C3%BCcher.example",
      "http://b\xC3\xBC"
      "cher.example",
      "http://xn--bcher-kva.example",
      "http://a_b.example",
      "http://a b",
      "http://:@vpn.example",
      "http://user@vpn.example",
      "http://:pass@vpn.example",
      "https://vpn.example?",
      "https://vpn.example/#",
      "https://vpn.example/?a=1",
      "https://vpn.example/a#",
      "ftp://vpn.example",
      "ws://vpn.example",
      "file:///C:/x",
      "mailto:a@b.example",
      "vpn.example",
      "//vpn.example",
      "https://",
      "https://.",
      "http://example.com.",
      "http://.example.com",
      "https://vpn.example/a b",
      "https://vpn.example/%zz",
      "https://vpn.exa\tmple",
  };
  platform::testing::TempFolder folder;
  nlohmann::json table = nlohmann::json::array();
  for (const char* text : addresses) table.push_back(text);
  // The table travels in a file, so tabs, blanks and backslashes reach node as JSON and not
  // through command-line quoting.
  ASSERT_TRUE(platform::write_file(folder.path() / "table.json", table.dump()).ok());
  ASSERT_TRUE(platform::write_file(folder.path() / "oracle.js", kSettingsOracle).ok());
  platform::ProcessOptions options;
  // env finds node through PATH. In the script, argv[0] is node and argv[1] the script itself, so
  // the table is argv[2].
  options.program = "/usr/bin/env";
  options.args = {"node", (folder.path() / "oracle.js").string(), (folder.path() / "table.json").string()};
  auto run = run_child_captured("node", std::move(options), std::chrono::seconds(60));
  ASSERT_TRUE(run) << run.error().message();
  // A host without node fails the test here, with the child's error output in the message, rather
  // than skipping the comparison.
  ASSERT_TRUE(run->status.success()) << "node is needed as the WHATWG oracle: " << run->stderr_bytes;
  const nlohmann::json oracle = nlohmann::json::parse(run->stdout_bytes);
  // Answers are matched to addresses by index, so the counts must agree before the loop.
  ASSERT_EQ(oracle.size(), std::size(addresses));
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < std::size(addresses); ++i) {
    // The domain is always valid, so a refusal can only come from the address.
    auto checked = validate_app_settings({addresses[i], "corp.example"});
    // null is node's refusal. A disagreement stops the test, because the text comparison below
    // needs an answer from both sides.
    ASSERT_EQ(checked.ok(), !oracle[i].is_null()) << "\"" << addresses[i] << "\"";
    if (!checked) continue;
    ++accepted;
    EXPECT_EQ(checked->provision_api_url, oracle[i].get<std::string>()) << addresses[i];
  }
  // Guards against an empty comparison: if either side accepted or refused nearly everything,
  // agreement would prove little. More than ten addresses must fall on each side.
  EXPECT_GT(accepted, 10u);
  EXPECT_LT(accepted, std::size(addresses) - 10);
}
#endif

// Each case breaks one rule or sits at its edge; where a link breaks several rules, the expected
// error is that of the earliest check.
TEST(ManagedAppLinks, TheChecksDecideInOrderBeforeTheShellIsAsked) {
  // The prefix is 14 characters long, so 2034 letters after it give a link of exactly 2048, the
  // longest accepted, and one more gives 2049.
  const std::string prefix = "corvane-app://";
  struct Case {
    std::string url;
    std::string expected;  // "" when accepted
  };
  // The scheme lengths 1, 32 and 33 sit around the limits of 2 and 32. The last two cases begin
  // with blocked words but are different schemes, so they pass.
  const Case cases[] = {
      {prefix + std::string(2048 - prefix.size(), 'a'), ""},
      {prefix + std::string(2049 - prefix.size(), 'a'), "MANAGED_APP_URL_INVALID_LENGTH"},
      {"", "MANAGED_APP_URL_INVALID_LENGTH"},
      {"app://a b", "MANAGED_APP_URL_INVALID_CHARACTER"},
      {"app://a\tb", "MANAGED_APP_URL_INVALID_CHARACTER"},
      {"app://a\x7f", "MANAGED_APP_URL_INVALID_CHARACTER"},
      {"app://a\xC2\x85", "MANAGED_APP_URL_INVALID_CHARACTER"},
      {"app://C:\\Windows", "MANAGED_APP_URL_INVALID_CHARACTER"},
      {"file:\\\\server\\share", "MANAGED_APP_URL_INVALID_CHARACTER"},  // characters before the format
      {"app://caf\xC3\xA9", ""},
      {"app:x", "MANAGED_APP_URL_INVALID_FORMAT"},
      {"app://", "MANAGED_APP_URL_INVALID_FORMAT"},
      {"a://x", "MANAGED_APP_URL_INVALID_FORMAT"},
      {std::string(33, 'a') + "://x", "MANAGED_APP_URL_INVALID_FORMAT"},
      {std::string(32, 'a') + "://x", ""},
      {"1app://x", "MANAGED_APP_URL_INVALID_FORMAT"},
      {"my_app://x", "MANAGED_APP_URL_INVALID_FORMAT"},
      {"my+app.v-2://x", ""},
      {"HTTPS://example.com", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"MailTo://x", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"MS-SETTINGS://privacy", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"Search-MS://query", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"ms-msdt://x", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"SEARCH://x", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"ms-officecmd://x", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"ms-appinstaller://?source=x", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"ms-cxh://x", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"ms-cxh-full://x", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"Microsoft-Edge://https://x", "MANAGED_APP_URL_SCHEME_REJECTED"},
      {"fileshare://x", ""},
      {"searchapp://x", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    auto shell = [&opened](std::string_view url) -> std::int64_t {
      opened.emplace_back(url);
      // Any value above 32 means the shell accepted the link.
      return 42;
    };
    auto result = open_managed_app_url(c.url, shell);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << c.url << ": " << result.error().message();
      // An accepted link reaches the shell exactly once and character for character.
      EXPECT_EQ(opened, std::vector<std::string>{c.url});
    } else {
      // Long links are cut to 40 characters in the failure message only; the check itself used the
      // full text.
      EXPECT_EQ(result.ok() ? "" : result.error().message(), c.expected) << c.url.substr(0, 40);
      // The empty list shows that a refused link stops at the checks and the shell is not called
      // at all.
      EXPECT_TRUE(opened.empty()) << c.url.substr(0, 40);
    }
  }
  // The shell's value is appended to the error, so the web interface can tell a missing handler,
  // 31, from other failures.
  auto refused = open_managed_app_url("noapp://x", [](std::string_view) -> std::int64_t { return 31; });
  EXPECT_EQ(refused.error().message(), "MANAGED_APP_URL_OPEN_FAILED:31");
  // Together with the next call this fixes the boundary: 32 is the last failure value and 33 the
  // first success.
  EXPECT_EQ(open_managed_app_url("noapp://x", [](std::string_view) -> std::int64_t { return 32; })
                .error()
                .message(),
            "MANAGED_APP_URL_OPEN_FAILED:32");
  EXPECT_TRUE(open_managed_app_url("noapp://x", [](std::string_view) -> std::int64_t { return 33; }).ok());
}

// Runs a link through the registered command with the real shell function, then checks the pending
// store launch, whose command is registered by the dispatcher.
TEST_F(SettingsCommands, ALinkWithoutAHandlerAndTheStoreFlagThroughTheCommands) {
  // The stand-in shell has no handler for any scheme here.
  env_.set(std::string(platform::kBrowserVariable), std::nullopt);
  // PATH now names a folder that was not created, so no opener can be found through it.
  env_.set("PATH", (root_.path() / "empty").string());
  // Where the host has xdg-open at its fixed path, the result depends on that host, so the missing
  // handler is checked only without it.
  if (!platform::path_exists("/usr/bin/xdg-open")) {
    EXPECT_EQ(call("open_managed_app_url", {{"url", "noapp://x"}}).error().message(),
              "MANAGED_APP_URL_OPEN_FAILED:31");
  }
  // This holds on every host, because the scheme is rejected before a shell is looked for.
  EXPECT_EQ(call("open_managed_app_url", {{"url", "HTTP://x"}}).error().message(),
            "MANAGED_APP_URL_SCHEME_REJECTED");

  // A registry of its own, since the fixture's holds only the settings commands.
  CommandRegistry core;
  ASSERT_TRUE(register_dispatcher_commands(core).ok());
  const RegisteredCommand* take = core.find("take_pending_store_launch");
  ASSERT_NE(take, nullptr);
  (void)take_pending_store_launch();
  // The flag lives outside the fixture, so it was cleared just above in case something had left it
  // set. Setting it twice shows that it is a flag and not a counter: one take answers true and the
  // next false.
  set_pending_store_launch();
  set_pending_store_launch();
  CommandArgs none;
  // An empty context is enough, as this command uses no client state.
  EXPECT_EQ(take->inline_body(CommandContext{}, none).value(), OrderedJson(true));
  EXPECT_EQ(take->inline_body(CommandContext{}, none).value(), OrderedJson(false));
}

}  // namespace
}  // namespace corvane::client
