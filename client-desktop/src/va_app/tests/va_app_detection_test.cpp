/*
 * Puts program files, Uninstall entries and profile packages on a simulated machine, then checks
 * what the detection and profile functions make of them. VaMachine supplies the temporary folders,
 * the redirected environment and the registry, and gtest builds a new one for each test, so
 * nothing carries over between tests. Within a test the steps often build on each other: a program
 * is placed, then given a version, then a profile, and the status is read again after each change.
 * Error texts and the status JSON are compared word for word, so a changed message or member order
 * fails here.
 */
#include "va_app/va_app_detection.h"

#include "base/json.h"
#include "platform/canonical_path.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "va_app_fixture.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using testing::VaMachine;

constexpr auto kHkcu = RegistryRoot::current_user;
constexpr auto kHklm = RegistryRoot::local_machine;

// An empty subclass gives these tests a suite name of their own; the helpers and the simulated
// machine come from VaMachine.
class VaDetection : public VaMachine {};

// One Uninstall entry (or none) and one program file; is the program found?
TEST_F(VaDetection, MainProgramFromUninstallEntriesAndFolders) {
  struct Case {
    std::string label;
    RegistryRoot root;
    std::vector<std::pair<std::string, std::string>> values;  // "{dir}" stands for the program's folder
    std::string file_name = "corvane-harness-desktop.exe";
    // Rows are filled in member order, so each one has to spell out file_name to reach this
    // member, in spite of the default above.
    bool found;
  };
  // The rows fix how an entry is read. The display name must match in full but in any case, so
  // "VA-VOZEZ" counts while "va-vozez 1.2" and " va-vozez" do not. A location may carry blanks and
  // quotes around it but must be absolute. An icon may end in a comma and a number, as in ",0" or
  // ",-3", which is cut off; a lone sign is not a number, so ",-" leaves no usable path.
  const std::vector<Case> cases = {
      {"no entry", kHkcu, {}, "corvane-harness-desktop.exe", false},
      {"location, name in capitals",
       kHkcu,
       {{"DisplayName", "VA-VOZEZ"}, {"InstallLocation", "{dir}"}},
       "corvane-harness-desktop.exe",
       true},
      {"quoted location, machine-wide",
       kHklm,
       {{"DisplayName", "RidaVero Harness Desktop"}, {"InstallLocation", "  \"{dir}\" "}},
       "corvane-harness-desktop.exe",
       true},
      {"version after the name",
       kHkcu,
       {{"DisplayName", "va-vozez 1.2"}, {"InstallLocation", "{dir}"}},
       "corvane-harness-desktop.exe",
       false},
      {"leading blank in the name",
       kHkcu,
       {{"DisplayName", " va-vozez"}, {"InstallLocation", "{dir}"}},
       "corvane-harness-desktop.exe",
       false},
      {"relative location",
       kHkcu,
       {{"DisplayName", "va-vozez"}, {"InstallLocation", "Apps\\VA"}},
       "corvane-harness-desktop.exe",
       false},
      {"quoted icon with index",
       kHkcu,
       {{"DisplayName", "Corvane Harness"}, {"DisplayIcon", "\"{dir}/corvane-harness-desktop.exe\",0"}},
       "corvane-harness-desktop.exe",
       true},
      {"unquoted icon with negative index",
       kHkcu,
       {{"DisplayName", "va-vozez"}, {"DisplayIcon", "{dir}/corvane-harness-desktop.exe,-3"}},
       "corvane-harness-desktop.exe",
       true},
      {"icon name in other case",
       kHkcu,
       {{"DisplayName", "va-vozez"}, {"DisplayIcon", "{dir}/Corvane-Harness-Desktop.EXE"}},
       "Corvane-Harness-Desktop.EXE",
       true},
      {"icon of another program",
       kHkcu,
       {{"DisplayName", "va-vozez"}, {"DisplayIcon", "{dir}/other.exe,0"}},
       "other.exe",
       false},
      {"quoted icon with junk after it",
       kHkcu,
       {{"DisplayName", "va-vozez"}, {"DisplayIcon", "\"{dir}/corvane-harness-desktop.exe\" x"}},
       "corvane-harness-desktop.exe",
       false},
      {"a sign alone is no icon index",
       kHkcu,
       {{"DisplayName", "va-vozez"}, {"DisplayIcon", "{dir}/corvane-harness-desktop.exe,-"}},
       "corvane-harness-desktop.exe",
       false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case in a folder of its own that the folder fallback does not reach.
    const fs::path dir = machine_ / ("Apps/case" + std::to_string(index++));
    // The program exists in every row, also where nothing should be found, so a negative result
    // comes from the entry and not from a missing file.
    place_program(dir / c.file_name, platform::FixedVersion{1, 0, 0, 0});
    // Programs of earlier rows stay on disk, so an entry left over from one of them would still
    // lead to a program. Both roots are cleared because rows write to either one.
    for (auto root : {kHkcu, kHklm}) {
      if (auto key = platform::RegistryKey::open(root, "Software\\Microsoft\\Windows\\CurrentVersion")) {
        (void)key->delete_subkey_tree("Uninstall");
      }
    }
    if (!c.values.empty()) {
      auto values = c.values;
      for (auto& [name, text] : values) {
        // The 5 is the length of "{dir}". Only the first occurrence in a value is replaced, which
        // is enough as no row uses it twice in one value.
        if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.string());
      }
      // The index was already raised when the folder was named, so the second row pairs Apps/case1
      // with {entry-2}. The numbers need not agree, they only keep the rows apart.
      put_uninstall_entry(c.root, "{entry-" + std::to_string(index) + "}", values);
    }
    const auto found = find_cv_buddy_executable();
    EXPECT_EQ(found.has_value(), c.found);
    // Both conditions are needed: an empty result must not be dereferenced, and an unexpected find
    // has already been reported by the check above.
    if (found && c.found) {
      // The detection answers with the canonical path, so the expected path is brought into that
      // form before the two are compared.
      EXPECT_EQ(*found, platform::canonical_path(dir / c.file_name).value());
    }
  }
}

TEST_F(VaDetection, TheFolderFallbackFindsTheProgram) {
  const fs::path local = profile() / "AppData/Local/Programs/VA-vozez/corvane-harness-desktop.exe";
  // No Uninstall entry is written in this test. The empty result before the file is placed shows
  // that the later find is due to that file alone.
  EXPECT_FALSE(find_cv_buddy_executable().has_value());
  place_program(local, platform::FixedVersion{1, 0, 0, 0});
  EXPECT_EQ(find_cv_buddy_executable(), platform::canonical_path(local).value())
      << "found through LOCALAPPDATA\\Programs";
}

// A registry entry whose candidate is a link to the real program is skipped; the program is still
// found through the folder that the entry also names.
TEST_F(VaDetection, ALinkedCandidateIsSkipped) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  const fs::path local = profile() / "AppData/Local/Programs/VA-vozez/corvane-harness-desktop.exe";
  place_program(local, platform::FixedVersion{1, 0, 0, 0});
  const fs::path linked = machine_ / "Apps/linked/corvane-harness-desktop.exe";
  ASSERT_TRUE(platform::create_dir_all(linked.parent_path()).ok());
  ASSERT_TRUE(platform::testing::make_symlink(local, linked).ok());
  put_uninstall_entry(kHkcu, "va", {{"DisplayName", "va-vozez"}, {"DisplayIcon", linked.string()}});
  EXPECT_EQ(find_cv_buddy_executable(), platform::canonical_path(local).value());
}

TEST_F(VaDetection, VersionTextsParseAndCompare) {
  struct Case {
    std::string text;
    std::optional<CvBuddyVersion> expected;
  };
  // Blanks around the text, a pre-release tag, a build tag and a fourth number are accepted and
  // dropped. 18446744073709551615 is the largest unsigned 64-bit value; one more gives no version
  // instead of wrapping round to 0.
  const std::vector<Case> cases = {
      {"  1.2.3-beta.4  ", CvBuddyVersion{1, 2, 3}},
      {"1.2.3.9", CvBuddyVersion{1, 2, 3}},
      {"1.2.3+build", CvBuddyVersion{1, 2, 3}},
      {"18446744073709551615.0.0", CvBuddyVersion{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"v1.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cv_buddy_version(c.text), c.expected) << c.text;
  }
  // Compared as text, "1.10.0" would sort before "1.9.9" because '1' comes before '9'. As numbers,
  // 10 is greater than 9 and decides the order.
  EXPECT_LT(*parse_cv_buddy_version("1.9.9"), *parse_cv_buddy_version("1.10.0")) << "numeric, not textual";
}

TEST_F(VaDetection, StatusReportsVersionProfileAndReadiness) {
  // The address ends in a slash on purpose: the expected storeUrl below joins it to the path with
  // a single one.
  env_.set("CORVANE_APP_STORE_URL", "https://store.example.test/");
  auto status = run(inspect_cv_buddy_install());
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(serialize_cv_buddy_status(*status),
            R"({"supported":true,"installed":false,"version":null,"minimumSupportedVersion":"0.0.0",)"
            R"("versionSupported":false,"profileState":"missing","profileReady":false,"ready":false,)"
            R"("canAutoInstall":true,"storeUrl":"https://store.example.test/app-store/apps/va-vozez"})");

  // This folder lies directly under AppData/Local, without the Programs part used in the fallback
  // test, so it covers another place where the program is found without an entry.
  const fs::path program = profile() / "AppData/Local/VA-vozez/corvane-harness-desktop.exe";
  place_program(program, std::nullopt);
  status = run(inspect_cv_buddy_install());
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->version, std::nullopt) << "no version resource";
  // An unknown version does not count as supported, even though the minimum is 0.0.0 and any
  // readable version would reach it.
  EXPECT_FALSE(status->version_supported);

  place_program(program, platform::FixedVersion{2, 0, 5, 1});
  write_package(fresh_cv_buddy_profile());
  status = run(inspect_cv_buddy_install());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->version, "2.0.5");
  EXPECT_TRUE(status->version_supported);
  EXPECT_EQ(status->profile_state, "ready");
  EXPECT_TRUE(status->ready);

  // A resource with the wrong signature gives no version.
  ASSERT_TRUE(platform::attach_version_resource(
                  program, platform::make_version_resource({3, 0, 0, 0}, {3, 0, 0, 0}, 0xFEEF0000))
                  .ok());
  EXPECT_EQ(run(inspect_cv_buddy_install())->version, std::nullopt);

  // Has to come last, since the steps above need APPDATA to find the profile. The two functions
  // report the same cause in different words.
  env_.set("APPDATA", std::nullopt);
  EXPECT_EQ(run(inspect_cv_buddy_install()).error().message(), "APPDATA not set");
  EXPECT_EQ(cv_buddy_profile_ready().error().message(), "APPDATA 未设置，无法定位 VA-vozez");
}

TEST_F(VaDetection, ProfileStates) {
  struct Case {
    std::string label;
    // Runs after the profile tree has been cleared and builds the state to inspect. An ASSERT that
    // fails inside it leaves only the lambda, not the test.
    std::function<void()> make;
    CvBuddyProfileState expected;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, CvBuddyProfileState::missing},
      {"fresh", [&] { write_package(fresh_cv_buddy_profile()); }, CvBuddyProfileState::ready},
      {"a folder", [&] { ASSERT_TRUE(platform::create_dir_all(package_path()).ok()); },
       CvBuddyProfileState::invalid},
      {"one byte over the limit",
       [&] {
         std::string big = R"({"dsh":{"profile":{"bundles":["@ridavero-ai/dsh-web-app"]}},"pad":")";
         // The closing quote and brace take the 2 bytes subtracted here, so the text ends at
         // exactly kCvBuddyProfileLimit + 1 bytes. It stays valid JSON with the right bundle,
         // which leaves the size as the only reason to refuse it.
         big += std::string(kCvBuddyProfileLimit + 1 - big.size() - 2, 'x') + "\"}";
         write_package(big);
       },
       CvBuddyProfileState::invalid},
      {"no web-app bundle",
       [&] { write_package(R"({"dsh":{"profile":{"bundles":["@ridavero-ai/dsh-base"]}}})"); },
       CvBuddyProfileState::invalid},
      {"bundle as an object member",
       [&] { write_package(R"({"dsh":{"profile":{"bundles":[{"@ridavero-ai/dsh-web-app":1}]}}})"); },
       CvBuddyProfileState::invalid},
      {"not UTF-8", [&] { write_package("{\"dsh\":\"\xff\"}"); }, CvBuddyProfileState::invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The whole tree goes, not just the file, because one row leaves a folder where package.json
    // belongs. The first row has no tree yet, so removing a missing one must succeed too.
    ASSERT_TRUE(platform::remove_tree(profile() / "AppData/Roaming/ai.corvane.harness").ok());
    c.make();
    auto state = inspect_cv_buddy_profile_package(package_path());
    // A damaged package is a state inside a successful result, not an error.
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(*state, c.expected);
  }
}

TEST_F(VaDetection, AProfileThatIsALinkIsInvalid) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  ASSERT_TRUE(platform::create_dir_all(web_profile_dir()).ok());
  // The link's target is a complete, fresh profile. Read through the link it would pass, so the
  // link itself must be what makes it invalid.
  ASSERT_TRUE(platform::write_file(machine_ / "good.json", fresh_cv_buddy_profile()).ok());
  ASSERT_TRUE(platform::testing::make_symlink(machine_ / "good.json", package_path()).ok());
  EXPECT_EQ(inspect_cv_buddy_profile_package(package_path()).value(), CvBuddyProfileState::invalid);
}

TEST_F(VaDetection, RepairKeepsTheDamagedPackageAndWritesTheFreshProfile) {
  // The length pins the profile text as written, blanks and line breaks included. The compact form
  // below pins the members and their order but would not notice a change in spacing.
  EXPECT_EQ(fresh_cv_buddy_profile().size(), 207u);
  auto fresh = parse_json_strict(fresh_cv_buddy_profile());
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(to_compact_json(*fresh),
            R"({"name":"dsh-profile-web","private":true,"dependencies":{},)"
            R"("dsh":{"profile":{"bundles":["@ridavero-ai/dsh-base","@ridavero-ai/dsh-web-app"]}}})");

  // Missing: nothing happens (the application creates its profile itself).
  ASSERT_TRUE(repair_cv_buddy_web_profile().ok());
  EXPECT_FALSE(platform::path_exists(web_profile_dir()));
  EXPECT_EQ(cv_buddy_profile_ready().value(), false);

  // Valid JSON without any bundles: the file exists but is not a usable profile, which is the case
  // the repair acts on.
  write_package(R"({"name":"damaged"})");
  ASSERT_TRUE(repair_cv_buddy_web_profile().ok());
  EXPECT_EQ(platform::read_file_bounded(package_path(), 1024).value(), fresh_cv_buddy_profile());
  auto entries = platform::list_directory(web_profile_dir()).value();
  ASSERT_EQ(entries.size(), 2u);
  // Relies on the listing giving package.json first and the backup second.
  const std::string backup = entries[1].name;
  ASSERT_TRUE(backup.starts_with(kCvBuddyRepairBackupPrefix));
  const std::string suffix = backup.substr(kCvBuddyRepairBackupPrefix.size());
  EXPECT_EQ(suffix.size(), 32u);
  // No character outside the set means the 32 characters are all lowercase hex digits.
  EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos) << suffix;
  // The backup holds the damaged text unchanged, so nothing the user had in the file is lost.
  EXPECT_EQ(platform::read_file_bounded(web_profile_dir() / backup, 1024).value(), R"({"name":"damaged"})");
  EXPECT_EQ(cv_buddy_profile_ready().value(), true);

  // A second repair leaves the ready profile alone.
  ASSERT_TRUE(repair_cv_buddy_web_profile().ok());
  // Still two entries: a repair that ran again would have added another backup.
  EXPECT_EQ(platform::list_directory(web_profile_dir())->size(), 2u);
}

TEST_F(VaDetection, RepairRefusesLinkedFolders) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  // The profiles folder is a link elsewhere: the repair stops before touching anything.
  const fs::path elsewhere = machine_ / "elsewhere/web";
  ASSERT_TRUE(platform::create_dir_all(elsewhere).ok());
  ASSERT_TRUE(platform::write_file(elsewhere / "package.json", "not json").ok());
  const fs::path harness = profile() / "AppData/Roaming/ai.corvane.harness/harness";
  ASSERT_TRUE(platform::create_dir_all(harness).ok());
  // With this link, profiles/web/package.json resolves to elsewhere/web/package.json. That file is
  // broken and would otherwise call for a repair.
  ASSERT_TRUE(platform::testing::make_symlink(machine_ / "elsewhere", harness / "profiles").ok());
  EXPECT_EQ(repair_cv_buddy_web_profile().error().message(), "VA-vozez profile 目录不安全，已停止自动修复");
  EXPECT_EQ(platform::read_file_bounded(elsewhere / "package.json", 64).value(), "not json");
  // One entry means that no backup was written through the link either.
  EXPECT_EQ(platform::list_directory(elsewhere)->size(), 1u);
}

TEST_F(VaDetection, WebProfileCheckGivesTheConfigurationPaths) {
  // With no package at all the check answers with this code instead of a sentence, while
  // cv_buddy_profile_ready reports a missing profile as plain false.
  EXPECT_EQ(inspect_cv_buddy_web_profile().error().message(), "CV_BUDDY_NOT_READY");
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{", "VA-vozez profile package.json 不是有效 JSON，已停止自动配置"},
      {R"({"dsh":{"profile":{}}})", "VA-vozez profile 缺少 bundles，已停止自动配置"},
      {R"({"dsh":{"profile":{"bundles":{}}}})", "VA-vozez profile 缺少 bundles，已停止自动配置"},
      {R"({"dsh":{"profile":{"bundles":["x"]}}})", "VA-vozez profile 不是 web profile，已停止自动配置"},
  };
  for (const auto& c : cases) {
    write_package(c.text);
    EXPECT_EQ(inspect_cv_buddy_web_profile().error().message(), c.error) << c.text;
    // The readiness check passes the same text on, so a broken package is an error there and not
    // just "not ready".
    EXPECT_EQ(cv_buddy_profile_ready().error().message(), c.error);
  }
  // A valid profile padded past the size bound is not read whole.
  std::string padded(fresh_cv_buddy_profile());
  // Blanks after a JSON document are allowed, so the padded text would still parse. At 524289
  // bytes it is one over the bound named in the message below.
  padded.resize(kCvBuddyProfileLimit + 1, ' ');
  write_package(padded);
  EXPECT_EQ(inspect_cv_buddy_web_profile().error().message(),
            "无法读取 VA-vozez web profile：file exceeds 524288 bytes");
  write_package(fresh_cv_buddy_profile());
  auto paths = inspect_cv_buddy_web_profile();
  ASSERT_TRUE(paths.ok());
  const fs::path harness = profile() / "AppData/Roaming/ai.corvane.harness/harness";
  EXPECT_EQ(paths->settings, harness / "settings.yaml");
  EXPECT_EQ(paths->credentials, harness / ".credentials.yaml");
  EXPECT_EQ(paths->mcp_patch, web_profile_dir() / "zidero.patch.yml");
}

}  // namespace
}  // namespace corvane::client
