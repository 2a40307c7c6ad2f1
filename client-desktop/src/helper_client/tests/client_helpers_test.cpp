// The small pieces: text classifiers, elevation script and failure texts, the process listing
// test, the resolver domain, the user intent file, the device identity and the legacy token files.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "files/app_data_dir.h"
#include "helper_client/admin_runner.h"
#include "helper_client/client_state_helpers.h"
#include "helper_client/device_identity.h"
#include "helper_client/helper_components.h"
#include "helper_client/helper_install.h"
#include "helper_client/legacy_access_token.h"
#include "helper_client/resolver_domain.h"
#include "helper_client/within.h"
#include "machine_fixture.h"
#include "platform/registry.h"
#include "platform/testing/scoped_registry.h"
#include "shell/testing/recording_app.h"
#include "testkit/fake_tunnel.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

// The accepted texts are of two kinds: the system's wording in any letter case, and the error
// number 5 in one of its usual forms.
TEST(ClientTextRulesTest, AccessDeniedMatchesOnlyTheWholeErrorFive) {
  for (const char* text : {"Access is denied. (os error 5)", "ACCESS IS DENIED", "Permission denied",
                           "os error 5", "win32 error 5; retry", "HRESULT 0x80070005"}) {
    EXPECT_TRUE(is_access_denied_error(text)) << text;
  }
  // A further digit makes 53, 500 and 52 other errors. The hexadecimal form is matched in the
  // spelling of the list above, so the one with a capital X does not count.
  for (const char* text : {"The network name cannot be found. (os error 53)", "os error 500",
                           "win32 error 52", "hresult 0X80070005 lower", ""}) {
    EXPECT_FALSE(is_access_denied_error(text)) << text;
  }
}

TEST(ClientTextRulesTest, StatusCodesCountOnlyAfterTheirWords) {
  for (const char* text : {"401", " 401 ", "failed: http 401", "HTTP status: 401", "status code (401)",
                           "api error [403]", "response=401"}) {
    // Each text holds just one of the two codes, so the code to look for is picked from the text
    // itself.
    const bool want_401 = std::string_view(text).find("401") != std::string_view::npos;
    EXPECT_TRUE(contains_status_code(text, want_401 ? "401" : "403")) << text;
  }
  // Each text fails for its own reason: nothing stands before the code, "code" alone is not one of
  // the words, a digit follows, a digit comes before, and the step back over "-" reaches the start
  // of the text.
  for (const char* text : {"401 Unauthorized then", "code 401", "http 4010", "http 1401", "-401"}) {
    EXPECT_FALSE(contains_status_code(text, "401")) << text;
  }
  // The upper-case HTTP is found because this function lowers the text before it looks for the
  // code.
  EXPECT_TRUE(is_auth_expired_error("request failed with HTTP 401"));
  EXPECT_TRUE(is_auth_expired_error("AUTH_EXPIRED"));
  EXPECT_FALSE(is_auth_expired_error("http 403"));
  EXPECT_TRUE(is_forbidden_error("FoRbIdDeN"));
  EXPECT_TRUE(is_forbidden_error("API Error 403"));
  // The condition holds, so the text tested is "id 403", where the code follows a word that is not
  // in the list.
  EXPECT_FALSE(is_forbidden_error("403"[0] == '4' ? "id 403" : ""));
}

TEST(ClientTextRulesTest, PowerShellQuotesAreDoubledIncludingTypographicOnes) {
  // Inside single quotes PowerShell expands nothing, so the dollar sign and the double quotes stay
  // as they are and only the apostrophe is doubled.
  EXPECT_EQ(powershell_single_quoted("C:\\Users\\O'Brien\\a $b \"c\""), "C:\\Users\\O''Brien\\a $b \"c\"");
  // PowerShell also takes typographic single quotes as string delimiters, so each has to be
  // doubled or it would end the string early. The literals are split before "b" and "c" because a
  // hex escape in C++ takes in all hex digits that follow it.
  EXPECT_EQ(powershell_single_quoted("a\xE2\x80\x99"
                                     "b\xE2\x80\x98"
                                     "c\xE2\x80\x9A\xE2\x80\x9B"),
            "a\xE2\x80\x99\xE2\x80\x99"
            "b\xE2\x80\x98\xE2\x80\x98"
            "c\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B");
  EXPECT_EQ(powershell_single_quoted("\xE2\x80\x9C"), "\xE2\x80\x9C") << "double quotes stay";
  // The whole script is pinned because its exit codes carry meaning: 124 says the program ran over
  // its 180 seconds and was ended, 125 that its end could not be confirmed, and otherwise the
  // program's own code is passed on.
  const std::string script = build_elevated_powershell_command("C:\\A'B\\h.exe", "--install");
  EXPECT_EQ(
      script,
      "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath 'C:\\A''B\\h.exe' -ArgumentList "
      "'--install' "
      "-Verb RunAs -PassThru -WindowStyle Hidden; $exited = $p.WaitForExit(180000); if (-not $exited) { "
      "Stop-Process -Id $p.Id -Force -ErrorAction SilentlyContinue; $terminated = $p.WaitForExit(5000); if "
      "(-not "
      "$terminated) { [Console]::Error.WriteLine('Elevated helper operation timed out; forced termination "
      "could "
      "not be confirmed'); exit 125 }; [Console]::Error.WriteLine('Elevated helper operation timed out and "
      "was "
      "terminated'); exit 124 }; exit $p.ExitCode");
}

TEST(ClientTextRulesTest, ElevatedFailureTextsAreBounded) {
  EXPECT_EQ(exit_code_status_text(5), "exit code: 5");
  // 3221225786 is 0xc000013a. Large codes of this kind are known by their hexadecimal form, while
  // a small one such as 5 stays decimal.
  EXPECT_EQ(exit_code_status_text(3221225786u), "exit code: 0xc000013a");
  // Output that is only white space counts as none, so the colon and the stream labels are left
  // out too.
  EXPECT_EQ(format_elevated_failure("Windows helper installation", "exit code: 124", " \n", ""),
            "Windows helper installation failed (exit=exit code: 124)");
  // Both streams are trimmed, and the byte 0xff, which is not valid UTF-8, becomes the replacement
  // character so that the text can be shown and stored as UTF-8.
  EXPECT_EQ(format_elevated_failure("Op", "exit code: 1", " out ", "err\xff"),
            "Op failed (exit=exit code: 1): stdout=out\nstderr=err\xEF\xBF\xBD");
  const std::string head(8180, 'h');
  // The head and its suffix make 8180 + 16 = 8196 bytes. The result has just that size, so the
  // output is dropped while the head itself is not cut.
  EXPECT_EQ(format_elevated_failure(head, "s", "out", "err").size(),
            head.size() + std::string(" failed (exit=s)").size());
  // The two streams hold 18000 bytes together, so the result stays within the limit only if they
  // are shortened.
  auto long_text =
      format_elevated_failure("Op", "exit code: 1", std::string(9000, 'o'), std::string(9000, 'e'));
  EXPECT_LE(long_text.size(), kElevatedFailureLimit);
}

// A declined consent prompt is Start-Process failing with the system's text of a cancelled
// operation, as an English or a Chinese Windows words it; anything else is an ordinary failure.
TEST(ClientTextRulesTest, ADeclinedConsentIsToldApartFromOtherFailures) {
  // A declined consent needs three things at once: exit code 1, the name Start-Process in the
  // text, and the wording of a cancelled operation. The last four cases break one of these or give
  // no text: another error, exit code 2, no Start-Process, and empty output.
  const struct {
    std::uint32_t exit_code;
    const char* stderr_text;
    bool declined;
  } cases[] = {
      {1,
       "Start-Process : This command cannot be run due to the error: The operation was canceled by the user.",
       true},
      {1, "START-PROCESS : The operation was cancelled by the user.\r\n", true},
      {1, "Start-Process : 由于出现以下错误，无法运行此命令: 操作已被用户取消。", true},
      {1,
       "Start-Process : This command cannot be run due to the error: The system cannot find the file "
       "specified.",
       false},
      {2, "Start-Process : The operation was canceled by the user.", false},
      {1, "The operation was canceled by the user.", false},
      {1, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(elevation_declined(AdminCommandOutput{c.exit_code, "", c.stderr_text}), c.declined)
        << c.stderr_text;
  }
}

TEST(ClientTextRulesTest, TheListingNamesTheHelperOnlyInItsFirstField) {
  // The image name is compared without regard to letter case, and the other fields of the row do
  // not matter.
  EXPECT_TRUE(csv_lists_image_name("\"Corvane-VPN-Helper.EXE\",\"4242\",\"Services\",\"0\",\"8,000 K\"\r\n",
                                   "corvane-vpn-helper.exe"));
  // The row may come after other lines and be indented.
  EXPECT_TRUE(csv_lists_image_name("x\n  \"corvane-vpn-helper.exe\",\"1\"", "corvane-vpn-helper.exe"));
  // This is a listing without any match: a plain sentence and no quoted row, so it must not count
  // as a hit.
  EXPECT_FALSE(csv_lists_image_name("INFO: No tasks are running which match the specified criteria.\r\n",
                                    "corvane-vpn-helper.exe"));
  // The space inside the quotes belongs to the field, which makes it a different name.
  EXPECT_FALSE(csv_lists_image_name("\"corvane-vpn-helper.exe \",\"1\"", "corvane-vpn-helper.exe"));
}

TEST(ClientTextRulesTest, PathsAndAttemptsCompareAsTheConnectFlowNeeds) {
  // The two paths differ in the extended-length prefix, the direction of the slashes and the
  // letter case, and still name the same file.
  EXPECT_TRUE(paths_equal_normalized(std::string("\\\\?\\C:\\Users\\A\\ID.json"), "c:/users/a/id.json"));
  // No path at all is not the same as an empty path.
  EXPECT_FALSE(paths_equal_normalized(std::nullopt, ""));
  PoisonableMutex<std::optional<std::uint64_t>> attempt;
  // While no attempt is set, no number matches, not even 0.
  EXPECT_FALSE(connect_attempt_matches(attempt, 0));
  **attempt.lock() = 7u;
  EXPECT_TRUE(connect_attempt_matches(attempt, 7));
  EXPECT_FALSE(connect_attempt_matches(attempt, 8));
  try {
    auto guard = attempt.lock();
    // The exception leaves while the guard is held, which poisons the mutex.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The stored number is still 7, but a poisoned lock must not confirm an attempt, so the answer
  // is no.
  EXPECT_FALSE(connect_attempt_matches(attempt, 7));
}

class ClientStateTest : public testing::MachineFixture {};

TEST_F(ClientStateTest, TheResolverDomainIsTheSettingsDomainWhenTheHelperWouldAcceptIt) {
  const std::string fallback(built_in_defaults().managed_domain);
  // The first domain loses its white space and last dot and is lowered. ".a..b." becomes "a..b",
  // whose empty label is refused, and " ... " becomes empty. "corp.example \t." ends in white
  // space once its dot is gone, and the character check refuses that. "-a.example" has only
  // allowed characters, so it is the helper's own name rule that turns it down.
  const std::vector<std::pair<std::string, std::string>> cases = {{"  Corp.Example.  ", "corp.example"},
                                                                  {".a..b.", fallback},
                                                                  {"", fallback},
                                                                  {" ... ", fallback},
                                                                  {"a_b.example", fallback},
                                                                  {"b\xC3\xA9.example", fallback},
                                                                  {"a b.example", fallback},
                                                                  {"-a.example", fallback},
                                                                  {"corp.example \t.", fallback},
                                                                  {"corp .example", fallback}};
  for (const auto& [domain, expected] : cases) {
    **state_->settings->lock() = AppSettings{"https://p.example", domain};
    // The whole list is compared, so exactly one domain has to come back.
    EXPECT_EQ(resolve_ziti_resolver_domain(*state_), std::vector<std::string>{expected}) << domain;
  }
}

TEST_F(ClientStateTest, UserIntentIsOneOfTwoWords) {
  // A file that was never written is an empty value, not an error.
  EXPECT_EQ(read_user_intent_file().value(), std::nullopt);
  ASSERT_TRUE(write_user_intent_file("connected").ok());
  EXPECT_EQ(read_user_intent_file().value(), "connected");
  // White space around the word is tolerated, here a leading space and a Windows line end.
  ASSERT_TRUE(write_app_data_file("user_intent", " disconnected\r\n").ok());
  EXPECT_EQ(read_user_intent_file().value(), "disconnected");
  // The word is compared with its letter case. An empty file is an error, unlike a missing one,
  // because something was stored that cannot be understood.
  for (const char* text : {"Connected", ""}) {
    ASSERT_TRUE(write_app_data_file("user_intent", text).ok());
    EXPECT_EQ(read_user_intent_file().error().message(), "Invalid persisted user intent");
  }
}

TEST_F(ClientStateTest, MarkingDisconnectedKeepsTheDeviceAndPublishes) {
  {
    // The block ends the guard before the calls below work on the same state.
    auto vpn = state_->vpn_state.lock().value();
    vpn->status = VpnStatus::Connected;
    vpn->tunnel_ip = "100.64.0.2";
    vpn->connected_since = "now";
    vpn->device_id = "dev";
  }
  set_vpn_error_state(*state_, "boom");
  // Recording an error leaves the tunnel address in place; it is the disconnect below that clears
  // it.
  EXPECT_EQ(state_->vpn_state.lock().value()->tunnel_ip, "100.64.0.2");
  EXPECT_TRUE(mark_tunnel_disconnected(state_->vpn_state, Status()).ok());
  shell::testing::RecordingApp app;
  publish_vpn_state(app, *state_);
  // One publish must give one event. It carries the state after the disconnect: the address and
  // the connection time are null, while the device id stays.
  ASSERT_EQ(app.delivered().size(), 1u);
  const std::string sent = app.delivered()[0];
  EXPECT_NE(sent.find("vpn://state"), std::string::npos);
  EXPECT_NE(
      sent.find(
          R"("status":"Disconnected","tunnel_ip":null,"connected_since":null,"device_name":null,"device_id":"dev")"),
      std::string::npos)
      << sent;
}

TEST_F(ClientStateTest, TheMachineIdHashesTheGuidAsStored) {
  platform::testing::ScopedRegistry registry;  // on Windows the registry is the system's
  // Nothing has been stored yet, so opening the key fails. The check for position 0 means "starts
  // with", since the system's own text follows the prefix.
  EXPECT_EQ(compute_machine_id().error().message().rfind("Registry open failed: ", 0), 0u);
  auto key = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                           "SOFTWARE\\Microsoft\\Cryptography")
                 .value();
  // The value exists but is a number. It has to be treated as not found instead of being hashed in
  // some converted form.
  ASSERT_TRUE(key.set_value("MachineGuid", platform::RegistryValue::dword_value(1)).ok());
  EXPECT_EQ(compute_machine_id().error().message().rfind("MachineGuid not found: ", 0), 0u);
  ASSERT_TRUE(key.set_value("MachineGuid", platform::RegistryValue::string_value("{ABC}")).ok());
  // The braces are part of the hashed text. Stripping them or changing the letter case would give
  // the same machine a new id.
  EXPECT_EQ(compute_machine_id().value(), sha256_hex("{ABC}"));
  auto info = build_device_identity_info(compute_machine_id().value(), "PC", std::nullopt);
  // The short id is the first 12 digits of the full one, so the two can be matched by eye.
  EXPECT_EQ(info.short_machine_id, sha256_hex("{ABC}").substr(0, 12));
  // The text is compared as a whole, so the order of the fields is fixed as well, and a missing
  // identity is written as null instead of being left out.
  EXPECT_EQ(to_compact_json(device_identity_info_to_json(info)),
            R"({"machine_id":")" + info.machine_id + R"(","short_machine_id":")" + info.short_machine_id +
                R"(","platform":"windows","device_name":"PC","identity_id":null})");
  env_.set("COMPUTERNAME", "  WS-1 \t");
  EXPECT_EQ(device_name(), "WS-1");
  // A name that is blank after trimming counts as no name and gives the default.
  env_.set("COMPUTERNAME", "   ");
  EXPECT_EQ(device_name(), "My-Device");
}

TEST_F(ClientStateTest, LegacyTokenFilesGiveTheirExpiryAndGo) {
  EXPECT_FALSE(legacy_access_token_files_exist());
  // {"exp":1700000000}
  const std::string jwt = "h.eyJleHAiOjE3MDAwMDAwMDB9.s";
  // There is no expiry file yet, so the time comes from the "exp" claim. The white space around
  // the token must not reach the returned token either.
  EXPECT_EQ(read_legacy_access_token_expiry("  " + jwt + "\n").expires_at, 1700000000);
  EXPECT_EQ(read_legacy_access_token_expiry("  " + jwt + "\n").token, jwt);
  ASSERT_TRUE(write_app_data_file("access_token_expires_at", " 1234\n").ok());
  // The file wins over the token, although the token carries a readable claim of its own.
  EXPECT_EQ(read_legacy_access_token_expiry(jwt).expires_at, 1234);
  ASSERT_TRUE(write_app_data_file("access_token_expires_at", "soon").ok());
  // A file that holds no number is passed over, and the token's claim is used again.
  EXPECT_EQ(read_legacy_access_token_expiry(jwt).expires_at, 1700000000);
  // The file still says "soon" and this token has no dot, so neither source gives a time and the
  // expiry stays 0.
  EXPECT_EQ(read_legacy_access_token_expiry("opaque").expires_at, 0);
  EXPECT_TRUE(legacy_access_token_files_exist());
  ASSERT_TRUE(write_app_data_file("expires_at", "1").ok());
  // No access_token file was written in this test, so the removal also has to succeed for a file
  // that is absent.
  EXPECT_TRUE(remove_legacy_access_token_files().ok());
  EXPECT_FALSE(legacy_access_token_files_exist());
  EXPECT_FALSE(access_token_needs_write(StoredAccessToken{"t", 5}, "t", 5));
  // The same token with another expiry has to be written again, or the stored time would be out of
  // date.
  EXPECT_TRUE(access_token_needs_write(StoredAccessToken{"t", 5}, "t", 6));
  EXPECT_TRUE(access_token_needs_write(std::nullopt, "t", 5));
  EXPECT_GT(unix_time_now(), 1700000000u);
}

TEST(JwtPayloadTest, PayloadsAreDecodedLenientlyAndAnythingElseGivesNothing) {
  struct Case {
    std::string token;
    std::optional<std::string> payload;  // compact JSON
  };
  // The second payload has 14 digits, so 14 * 3 / 4 = 10 whole bytes, the length of {"exp":12}.
  // The variant that ends in "R" differs only in the four bits after the tenth byte, so it gives
  // the same text. Its sibling with a lone 13th digit keeps 9 bytes in the same way.
  const std::vector<Case> cases = {
      {"h.eyJleHAiOjF9.s", R"({"exp":1})"},
      {"h.eyJleHAiOjEyfQ.s", R"({"exp":12})"},
      {"h.eyJleHAiOjEyfQ==.s", R"({"exp":12})"},         // padding
      {"h.eyJleHAiOjEyfQ=ignored", R"({"exp":12})"},     // the first "=" ends the text
      {"h.eyJleHAiOjEyfR.s", R"({"exp":12})"},           // leftover bits that are not zero
      {"h.eyJleHAiOjF9Z.s", R"({"exp":1})"},             // a lone last digit
      {"h. eyJle\tHAi\r\nOjEy fQ .s", R"({"exp":12})"},  // white space
      {"h.eyJzIjoifn5-PyJ9.s", R"({"s":"~~~?"})"},
      {"h.eyJzIjoifn5+PyJ9.s", R"({"s":"~~~?"})"},  // the standard alphabet
      {"h.eyJzIjoiw78_In0", R"({"s":"ÿ?"})"},       // no second dot
      {"h.eyJ*leHAiOjF9.s", std::nullopt},
      {"h.W10.s", std::nullopt},  // [] is not an object
      {"h..s", std::nullopt},
      {"eyJleHAiOjF9", std::nullopt},  // no dot
  };
  for (const auto& c : cases) {
    auto payload = decode_jwt_payload(c.token);
    if (!c.payload) {
      EXPECT_FALSE(payload.has_value()) << c.token;
      // There is no payload to compare, so the case ends here; the lines below would read an empty
      // optional.
      continue;
    }
    ASSERT_TRUE(payload.has_value()) << c.token;
    EXPECT_EQ(to_compact_json(*payload), *c.payload) << c.token;
  }
}

class HelperAdministrationTest : public testing::MachineFixture {};

TEST_F(HelperAdministrationTest, UninstallWithoutPackageOrServiceRunsNothingAndRefusesWithAService) {
  EXPECT_TRUE(runtime_.run(uninstall_helper_service()).ok());
  // With no packaged helper and no service there is nothing to undo, so no tool may run and no
  // consent may be asked for.
  EXPECT_TRUE(tools_->calls().value().empty());
  platform::ServiceConfig config;
  config.binary_path = "/bin/true";
  ASSERT_TRUE(platform::ServiceManager::connect()->create_service(kHelperServiceName, config).ok());
  // With a service present the uninstall needs the packaged helper to remove it, so it must fail
  // and name the path where the program was expected.
  auto refused = runtime_.run(uninstall_helper_service());
  EXPECT_EQ(refused.error().message(),
            "Cannot safely uninstall Windows helper because its packaged binary is unavailable: Helper "
            "binary not found at " +
                (app_dir_ / "corvane-vpn-helper.exe").string());
}

TEST_F(HelperAdministrationTest, UninstallListsAndEndsLeftoversWithinItsBudget) {
  ASSERT_TRUE(platform::write_file(app_dir_ / "corvane-vpn-helper.exe", "helper").ok());
  ASSERT_TRUE(tools_->script("powershell.exe", {}, testkit::FakeToolAnswer{}).ok());
  // The first listing shows the helper still running and every later one shows it gone, so the
  // cleanup needs one termination and one more look.
  ASSERT_TRUE(tools_
                  ->script("tasklist.exe",
                           {{.times = 1, .answer = {.stdout_text = "\"corvane-vpn-helper.exe\",\"7\"\r\n"}}},
                           testkit::FakeToolAnswer{.stdout_text = "INFO: No tasks are running.\r\n"})
                  .ok());
  ASSERT_TRUE(tools_->script("taskkill.exe", {}, testkit::FakeToolAnswer{}).ok());
  {
    // The leftover ends in the second round: a budget no loaded machine runs out of (only the
    // case below is about the budget).
    HelperClientTimings roomy = testing::short_timings();
    roomy.uninstall_cleanup_budget = 60s;
    roomy.uninstall_command_limit = 30s;
    ScopedHelperClientTimings scoped(roomy);
    // The roomy timings hold only inside this block; the second part of the test runs with the
    // short ones again.
    EXPECT_TRUE(runtime_.run(uninstall_helper_service()).ok());
  }
  auto powershell = tools_->calls_of("powershell.exe").value();
  ASSERT_EQ(powershell.size(), 1u);
  EXPECT_NE(powershell[0].args.back().find("-ArgumentList '--uninstall'"), std::string::npos);
  // One listing finds the leftover and the second confirms that it has ended. A loop that stopped
  // right after taskkill would show only one.
  EXPECT_EQ(tools_->calls_of("tasklist.exe")->size(), 2u);
  auto kills = tools_->calls_of("taskkill.exe").value();
  ASSERT_EQ(kills.size(), 1u);
  // The helper is ended by force and by image name, and /T takes its child processes along.
  EXPECT_EQ(kills[0].args, (std::vector<std::string>{"/F", "/IM", "corvane-vpn-helper.exe", "/T"}));

  // A listing that always fails ends after the budget with both kept errors.
  ASSERT_TRUE(tools_->script("tasklist.exe", {}, testkit::FakeToolAnswer{.hang = true}).ok());
  ASSERT_TRUE(tools_->script("taskkill.exe", {}, testkit::FakeToolAnswer{.hang = true}).ok());
  auto failed = runtime_.run(uninstall_helper_service());
  ASSERT_FALSE(failed.ok());
  // Only the start of the message is compared, because the time given after it depends on how much
  // of the budget was left.
  EXPECT_EQ(failed.error().message().rfind(
                "Windows helper process is still present after 1 seconds of bounded uninstall "
                "cleanup; last query error: query helper process timed out after ",
                0),
            0u)
      << failed.error().message();
  EXPECT_NE(
      failed.error().message().find("; last termination error: terminate helper process timed out after "),
      std::string::npos);
}

TEST_F(HelperAdministrationTest, AnInstallPathWithQuotesSurvivesTheElevationScript) {
  // The directory name has a straight apostrophe, a typographic one and a space, each of which
  // would break the script if it were quoted wrongly.
  const auto odd = root_.path() / "O'Brien\xE2\x80\x99s apps";
  ASSERT_TRUE(platform::create_dir_all(odd).ok());
  set_client_executable_path_for_testing(odd / "corvane_vpn_client");
  // The install checks for both companions before it asks for elevation, so without these files
  // the script would not be reached.
  for (auto companion : {kTunnelExeName, kWintunName}) {
    ASSERT_TRUE(platform::write_file(odd / std::string(companion), "companion").ok());
  }
  // The shipped "helper" here exits with 3 after writing to standard error.
  scripted_program(
      odd / "corvane-vpn-helper.exe",
      {{.args_include = {"--install"}, .answer = {.exit_code = 3, .stderr_text = "ran --install\n"}},
       {.args_include = {"--reset"}, .answer = {.exit_code = 3, .stderr_text = "ran --reset\n"}}});
  ASSERT_TRUE(tools_->script("powershell.exe", {{.answer = {.run_elevation_script = true}}}).ok());
  auto installed = runtime_.run(install_helper_service_elevated(*state_));
  // The code 3 and the text come from the program itself. They can only arrive if the quoted path
  // led to it and the script passed its exit code on.
  EXPECT_EQ(installed.error().message(),
            "Windows helper installation failed (exit=exit code: 3): stderr=ran --install");
  auto reset = runtime_.run(reset_helper_elevated());
  EXPECT_EQ(reset.error().message(), "Windows helper reset failed (exit=exit code: 3): stderr=ran --reset");
}

// A package built without the tunnel program or Wintun installs a client whose helper install
// cannot work: the person is told which part is missing, and nobody is asked for consent.
TEST_F(HelperAdministrationTest, AnInstallWithoutABundledCompanionNamesItAndAsksForNoConsent) {
  // The helper and the elevation are scripted to succeed, so a failure below can only come from
  // the check for the companions.
  scripted_program(app_dir_ / "corvane-vpn-helper.exe", {{.args_include = {"--install"}, .answer = {}}});
  ASSERT_TRUE(tools_->script("powershell.exe", {{.answer = {.run_elevation_script = true}}}).ok());
  // Each round leaves out one of the two parts. The second round removes what the first one wrote,
  // so just one part is missing each time.
  for (auto [present, missing] :
       {std::pair{kWintunName, kTunnelExeName}, std::pair{kTunnelExeName, kWintunName}}) {
    SCOPED_TRACE(missing);
    (void)platform::remove_file(app_dir_ / std::string(missing));
    ASSERT_TRUE(platform::write_file(app_dir_ / std::string(present), "companion").ok());
    auto installed = runtime_.run(install_helper_service_elevated(*state_));
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message(), "无法安装 Corvane Zuro 网络助手服务：安装包中缺少组件 " +
                                               std::string(missing) +
                                               "，这个 Corvane Zuro 安装包不完整。请安装 IT "
                                               "提供的完整安装包后重试。（Bundled Windows companion " +
                                               std::string(missing) + " was not found）");
    // The update has to make the same check as the install and name the same part.
    auto updated = runtime_.run(update_helper_elevated());
    ASSERT_FALSE(updated.ok());
    EXPECT_NE(updated.error().message().find("安装包中缺少组件 " + std::string(missing)), std::string::npos);
  }
  // Asked after both rounds: PowerShell is what brings up the consent prompt, so no call to it
  // means nobody was asked.
  EXPECT_TRUE(tools_->calls_of("powershell.exe").value().empty());
}

TEST_F(HelperAdministrationTest, CapturedRunsKeepTheFirstMebibyteAndEndOnTheirLimit) {
  // 3145728 bytes are three mebibytes, three times what a captured run keeps.
  scripted_program(root_.path() / "chatty.exe", {},
                   testkit::FakeToolAnswer{.stdout_text = std::string(3145728, 'z')});
  scripted_program(root_.path() / "slow.exe", {}, testkit::FakeToolAnswer{.hang = true});
  platform::ProcessOptions chatty;
  chatty.program = root_.path() / "chatty.exe";
  auto output = runtime_.run(run_admin_command_captured(chatty, 10s, "chatty"));
  ASSERT_TRUE(output.ok()) << output.error().message();
  // The program still ends with 0, so output beyond the limit is dropped without making the run
  // fail.
  EXPECT_EQ(output->exit_code, 0u);
  EXPECT_EQ(output->stdout_bytes.size(), 1048576u);
  platform::ProcessOptions slow;
  slow.program = root_.path() / "slow.exe";
  // This program does not end by itself, so the result has to come from the 200 ms limit, and the
  // text says that the process was ended too.
  EXPECT_EQ(runtime_.run(run_admin_command_captured(slow, 200ms, "slow")).error().message(),
            "slow timed out after 200ms and was terminated");
}

TEST_F(HelperAdministrationTest, AnAbandonedElevatedRunLeavesNoProcessBehind) {
  // The elevated program is the fake tunnel program, which runs until it is ended.
  auto tunnel = testkit::FakeTunnel::install(root_.path() / "elevated").value();
  const auto identity = root_.path() / "identity.json";
  ASSERT_TRUE(platform::write_file(identity, "{}").ok());
  ASSERT_TRUE(tools_->script("powershell.exe", {{.answer = {.run_elevation_script = true}}}).ok());
  // Collects the processes that belong to the elevated run, by image name: the PowerShell that
  // runs the script and the program it starts.
  auto run_tree = [] {
    std::vector<platform::ProcessEntry> found;
    auto snapshot = platform::snapshot_processes();
    if (!snapshot) return found;
    for (const auto& entry : *snapshot) {
      if (platform::same_image_name(entry.image_name, "powershell.exe") ||
          platform::same_image_name(entry.image_name, "ziti-edge-tunnel.exe")) {
        found.push_back(entry);
      }
    }
    return found;
  };
  // Ends as soon as the elevated program shows up. It looks every 20 ms, 500 times at most, which
  // is about 10 seconds and so less than the 20 seconds allowed for the run itself.
  auto elevated_program_runs = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 500; ++i) {
      for (const auto& entry : run_tree()) {
        if (platform::same_image_name(entry.image_name, "ziti-edge-tunnel.exe")) co_return;
      }
      co_await sleep_for(20ms);
    }
  };
  // This only creates the coroutine; nothing starts before it is awaited together with the watcher
  // below.
  auto run = run_admin_command_captured(
      elevated_powershell_process(tunnel.program().string(),
                                  "run --identity " + identity.string() + " --dns-ip-range 100.64.10.1/24"),
      20s, "install Windows helper service");
  // The caller gives up as soon as the elevated program runs (as the connect flow does on its
  // deadline or cancellation).
  auto first = runtime_.run([](boost::asio::awaitable<Result<AdminCommandOutput>> admin,
                               boost::asio::awaitable<void> seen) -> boost::asio::awaitable<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator ends with the side that completes first and cancels the other. Index 0 is the
    // elevated run and index 1 the watcher, so 1 means the run was abandoned midway.
    auto outcome = co_await (std::move(admin) || std::move(seen));
    co_return outcome.index();
  }(std::move(run), elevated_program_runs()));
  ASSERT_EQ(first, 1u) << "the elevated program should have started";
  std::vector<platform::ProcessEntry> left = run_tree();
  // The processes may take a moment to go after the cancellation, so the check is repeated for
  // about 5 seconds before it counts.
  for (int i = 0; i < 250 && !left.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    left = run_tree();
  }
  // The text after the check is built only when the check fails, so left[0] is not read from an
  // empty list.
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the run are still there, e.g. "
                            << left[0].image_name;
  // After a failure the remaining processes are ended here, so that they do not disturb the tests
  // that follow.
  for (const auto& entry : left) {
    if (auto handle = platform::ProcessHandle::open(entry.pid)) (void)handle->terminate();
  }
}

}  // namespace
}  // namespace corvane::client
