// Plugin commands from a page: the permission set is checked first (deny by default), then the
// plugin answers; the opener opens only addresses its check allows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "platform/url_opener.h"
#include "shell/plugin_commands.h"
#include "shell/system_plugins.h"
#include "shell/testing/recording_app.h"

namespace corvane::shell {
namespace {

using testing::RecordingApp;

AppContext context_permitting(std::vector<std::string> permitted) {
  AppContext context;
  context.version = "1.0.28";
  context.identifier = "com.corvane.vpn";
  context.os = {"windows", "windows", "windows", "exe", ""};
  context.plugin_command_permitted = [permitted](std::string_view command) {
    return std::find(permitted.begin(), permitted.end(), command) != permitted.end();
  };
  context.opener_url_permitted = [](std::string_view url) { return url.starts_with("https://"); };
  return context;
}

// One row of a test table: the command a page sends and the reply it must get. An expected
// `nullptr` without `error` stands for a successful reply whose value is JSON null.
struct Call {
  std::string cmd;
  Json args;
  Json expected;  // the whole reply's value, or the error text when `error`
  bool error = false;
};

// Sends commands in the way a page does, as JSON text through message_from_page(), so that the
// permission check, the plugin and the form of the reply are tested together. For the opener, a
// scripted browser writes down the address it was given and noted() reads it back.
class PluginCommands : public ::testing::Test {
 protected:
  // The platform tests' scripted default browser, which notes the address it is started with.
  void use_noting_browser() {
    env_.set(std::string(platform::kBrowserVariable), CORVANE_TEST_BROWSER);
    env_.set("CORVANE_TEST_BROWSER_RECORD", opened().string());
  }
  std::filesystem::path opened() const { return folder_ / "opened.txt"; }
  // What the browser noted; it runs on its own, so this waits a moment for the note.
  std::string noted() const {
    std::string text;
    // At most 500 rounds of 10 ms, about 5 seconds. An empty file counts as not written yet, and
    // if nothing ever arrives the result is an empty string, which fails the caller's comparison.
    for (int i = 0; i < 500 && text.empty(); ++i) {
      if (auto read = platform::read_file_bounded(opened(), 4096)) text = *read;
      if (text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }
  Json call(RecordingApp& app, const std::string& cmd, Json args = Json::object()) {
    Json reply;
    Json message = {{"type", "invoke"}, {"id", 1}, {"cmd", cmd}, {"args", std::move(args)}};
    // The reply is read as soon as message_from_page() returns, so this helper suits only commands
    // answered before then. A command that has not answered leaves `reply` null.
    app.message_from_page("main", message.dump(), [&](std::string text) { reply = Json::parse(text); });
    return reply;
  }
  void expect(RecordingApp& app, const Call& c) {
    Json reply = call(app, c.cmd, c.args);
    // Catches a command that gave no answer, before the reply is indexed. ASSERT_TRUE leaves only
    // this helper, so the remaining rows of a table still run.
    ASSERT_TRUE(reply.is_object()) << c.cmd;
    if (c.error) {
      EXPECT_EQ(reply["ok"], false) << c.cmd;
      EXPECT_EQ(reply["error"], c.expected) << c.cmd;
    } else {
      EXPECT_EQ(reply["ok"], true) << c.cmd << ": " << reply.dump();
      EXPECT_EQ(reply["value"], c.expected) << c.cmd;
    }
  }
  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
};

TEST_F(PluginCommands, ThePermissionSetComesFirstAndDeniesByDefault) {
  // Set by the application's own hook. It must stay false through the first half of the test and
  // become true only through the last command of the second.
  bool handler_called = false;
  AppBuilder builder;
  builder.plugin(make_os_plugin()).invoke_handler([&](App&, const CommandCall&, Responder responder) {
    handler_called = true;
    responder.resolve(nullptr);
  });
  RecordingApp app(std::move(builder),
                   context_permitting({"plugin:os|platform", "plugin:os|family", "plugin:os|exe_extension",
                                       "plugin:os|version", "plugin:app|version", "plugin:menu|new"}),
                   {});
  ASSERT_TRUE(app.build());
  const Call calls[] = {
      {"plugin:os|platform", {}, "windows"},
      {"plugin:os|family", {}, "windows"},
      {"plugin:os|exe_extension", {}, "exe"},
      {"plugin:os|version", {}, "Unknown"},
      {"plugin:app|version", {}, "1.0.28"},
      // Not in the set: refused before any plugin runs.
      {"plugin:os|os_type", {}, plugin_command_refused_text("plugin:os|os_type"), true},
      {"plugin:window|set_size", {{"width", 1}}, plugin_command_refused_text("plugin:window|set_size"), true},
      {"plugin:fs|read_file", {}, plugin_command_refused_text("plugin:fs|read_file"), true},
      // In the set, but nothing in this shell answers it.
      {"plugin:menu|new", {}, plugin_command_unavailable_text("plugin:menu|new"), true},
  };
  for (const Call& c : calls) expect(app, c);
  // Covers the refused commands and the permitted one nobody answers as well: neither kind falls
  // through to the application's hook.
  EXPECT_FALSE(handler_called) << "a plugin command reached the application's command hook";

  // Without a permission set every plugin command is refused; the application's own commands
  // still reach their hook.
  AppBuilder bare;
  bare.plugin(make_os_plugin()).invoke_handler([&](App&, const CommandCall&, Responder responder) {
    handler_called = true;
    responder.resolve("own");
  });
  // A default context has no permission check at all, so even a command of an installed plugin is
  // refused.
  RecordingApp unconfigured(std::move(bare), AppContext{}, {});
  ASSERT_TRUE(unconfigured.build());
  expect(unconfigured, {"plugin:os|platform", {}, plugin_command_refused_text("plugin:os|platform"), true});
  // Without the "plugin:" prefix this is the application's own command, so it needs no permission
  // and is what sets `handler_called`.
  expect(unconfigured, {"get_vpn_state", {}, "own"});
  EXPECT_TRUE(handler_called);
}

TEST_F(PluginCommands, TheOpenerOpensOnlyAddressesItsCheckAllows) {
  use_noting_browser();

  AppBuilder builder;
  builder.plugin(make_opener_plugin());
  // The command itself is permitted here, so each refusal below comes from the opener's own checks
  // and not from the permission set.
  RecordingApp app(std::move(builder), context_permitting({"plugin:opener|open_url"}), {});
  ASSERT_TRUE(app.build());
  const std::string refused = "the address is not allowed by the opener's address check";
  const Call calls[] = {
      {"plugin:opener|open_url", {{"url", "file:///C:/Windows/System32/calc.exe"}}, refused, true},
      {"plugin:opener|open_url", {{"url", "ms-settings:network"}}, refused, true},
      {"plugin:opener|open_url",
       {{"url", "https://example.com/a"}, {"with", "firefox"}},
       "open_url opens addresses with the system's default handler only",
       true},
      {"plugin:opener|open_url", {{"url", 7}}, "open_url needs the text argument `url`", true},
      {"plugin:opener|open_url", {{"url", "https://example.com/a?b=1"}}, nullptr},
  };
  for (const Call& c : calls) expect(app, c);
  // The whole note is compared: the one allowed address with its query intact, then a line end.
  EXPECT_EQ(noted(), "https://example.com/a?b=1\n");
}

TEST_F(PluginCommands, RevealOpensTheFolderOfAnExistingItem) {
  use_noting_browser();
  // The space in the folder name is deliberate: it must appear as %20 in the address the browser
  // is given.
  const auto bundle = folder_ / "support bundles" / "corvane-support.zip";
  ASSERT_TRUE(platform::create_dir_all(bundle.parent_path()).ok());
  ASSERT_TRUE(platform::write_file(bundle, "PK").ok());

  AppBuilder builder;
  builder.plugin(make_opener_plugin());
  RecordingApp app(std::move(builder), context_permitting({"plugin:opener|reveal_item_in_dir"}), {});
  ASSERT_TRUE(app.build());
  const std::string needs = "reveal_item_in_dir needs the text argument `paths` (a list of paths)";
  // In order: an empty list, an entry that is not text, a relative path, an absolute path to
  // nothing, and the bundle created above. The relative path gets the same answer as the missing
  // item.
  const Call calls[] = {
      {"plugin:opener|reveal_item_in_dir", {{"paths", Json::array()}}, needs, true},
      {"plugin:opener|reveal_item_in_dir", {{"paths", Json::array({7})}}, needs, true},
      {"plugin:opener|reveal_item_in_dir",
       {{"paths", Json::array({"relative/bundle.zip"})}},
       "reveal_item_in_dir: the item does not exist",
       true},
      {"plugin:opener|reveal_item_in_dir",
       {{"paths", Json::array({(folder_ / "missing.zip").string()})}},
       "reveal_item_in_dir: the item does not exist",
       true},
      {"plugin:opener|reveal_item_in_dir", {{"paths", Json::array({bundle.string()})}}, nullptr},
  };
  for (const Call& c : calls) expect(app, c);
  // A drive path ("C:/...") gets the path's own slash after the authority: "file:///C:/...".
  const std::string folder = (folder_ / "support%20bundles").generic_string();
  const std::string address = "file://" + std::string(folder.starts_with('/') ? "" : "/") + folder + "\n";
  EXPECT_EQ(noted(), address);
  // The system's canonical form (on Windows the extended-length "\\?\C:\...") names the same item.
  ASSERT_TRUE(platform::remove_file(opened()));
  expect(app, {"plugin:opener|reveal_item_in_dir",
               {{"paths", Json::array({platform::path_text(platform::canonical_path(bundle).value())})}},
               nullptr});
  // The earlier note was removed first; otherwise noted() would return it at once and this
  // comparison would pass without a second opening.
  EXPECT_EQ(noted(), address);
}

TEST_F(PluginCommands, TheDeepLinkPluginRegistersItsSchemesToStartThisProgram) {
  // Both variables point into the test's temporary folder and have to be set before build(),
  // because the schemes are registered by the time it returns.
  env_.set("CORVANE_MACHINE_ROOT", folder_.path().string());
  env_.set("USERPROFILE", (folder_ / "Users/alice").string());
  // The permission set is empty: registering the schemes is part of the start and does not depend
  // on what pages may call.
  AppContext context = context_permitting({});
  context.product_name = "Corvane Zuro";
  // The second entry contains spaces and cannot be a scheme. It must neither stop the start nor
  // keep the first from being registered.
  context.link_schemes = {"corvane-link", "not a scheme"};
  AppBuilder builder;
  builder.plugin(make_deep_link_plugin());
  RecordingApp app(std::move(builder), std::move(context));
  ASSERT_TRUE(app.build()) << "a scheme that cannot be registered does not stop the start";

  auto command = platform::RegistryKey::open(platform::RegistryRoot::current_user,
                                             "Software\\Classes\\corvane-link\\shell\\open\\command");
  ASSERT_TRUE(command) << command.error().message();
  // The empty name reads the key's default value, where Windows looks for the command. The quotes
  // keep a program path with spaces in one piece, and "%1" is replaced by the link being opened.
  EXPECT_EQ(command->get_value("").value().as_text().value(),
            "\"" + platform::current_executable_path().value().string() + "\" \"%1\"");
  app.finish();
}

TEST(PluginCommandNames, SplitAndLocaleTags) {
  auto split = split_plugin_command("plugin:os|platform");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->plugin, "os");
  EXPECT_EQ(split->command, "platform");
  // In turn: no separator, an empty plugin name, an empty command name and a missing "plugin:"
  // prefix.
  for (const char* bad : {"plugin:os", "plugin:|x", "plugin:os|", "os|platform"})
    EXPECT_FALSE(split_plugin_command(bad)) << bad;
  // The encoding after the dot and the modifier after the "@" are cut off, and the underscore
  // becomes a hyphen. "C" and "POSIX" name no language, so they give no tag, even with an encoding
  // attached.
  EXPECT_EQ(language_tag_from_locale("zh_CN.UTF-8"), "zh-CN");
  EXPECT_EQ(language_tag_from_locale("en_US@euro"), "en-US");
  EXPECT_EQ(language_tag_from_locale("C.UTF-8"), std::nullopt);
  EXPECT_EQ(language_tag_from_locale("POSIX"), std::nullopt);
}

}  // namespace
}  // namespace corvane::shell
