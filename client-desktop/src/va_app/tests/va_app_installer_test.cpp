/*
 * Follows an installation from the store's manifest to the running application: the manifest is
 * parsed and validated, the installer downloaded and checked, run silently, and the installed
 * program started. A fake HTTP server plays the store, and one fake program serves both as the
 * installer and as the installed application. That program writes a log in the machine folder,
 * from which the tests read what ran and in which order. The first tests call single steps with
 * hand-made data, the later ones run the whole installation, and the last goes through the command
 * dispatcher with the deployment's own settings.
 */
#include <chrono>

#include <condition_variable>
#include <mutex>

#include "app/app_state.h"
#include "app/async_runtime.h"
#include "app/command_dispatcher.h"
#include "base/hex.h"
#include "base/json.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "shell/testing/recording_app.h"
#include "testkit/http_fake.h"
#include "va_app/va_app_commands.h"
#include "va_app/va_app_detection.h"
#include "va_app/va_app_install.h"
#include "va_app/va_app_installer_source.h"
#include "va_app_fixture.h"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::VaMachine;
using testkit::FakeHttpServer;
using testkit::FakeReply;

constexpr std::string_view kManifestRoute = "/app-store/api/installers/va-vozez/windows/x86_64/latest";
// A well-formed lowercase digest. The manifest tests use it as the accepted value, the download
// test as one that does not belong to the served bytes.
constexpr std::string_view kDigest = "a665a45920422f9d417e4867efdc4fb8a04a1f3fff1fa07e998e86f7f7a27ae3";

InstallerSourceOptions trusting(std::string store, std::string host) {
  InstallerSourceOptions options;
  options.settings.store_base_url = std::move(store);
  // Hosts are listed without a port, and the good manifest's address on port 8443 is still
  // accepted. The second host shows that the whole list counts, not just its first entry.
  options.settings.trusted_download_hosts = {std::move(host), "link.example.test"};
  return options;
}

// Sits on the edge of several rules so that the "as given" row proves them: the size is exactly
// 256 MiB (256 * 1024 * 1024 = 268435456), the extension is in capitals, and the address carries a
// port and a query.
InstallerManifest good_manifest() {
  return InstallerManifest{"va-vozez",
                           "1.3.0",
                           "windows",
                           "x86_64",
                           "Setup.EXE",
                           268435456,
                           std::string(kDigest),
                           "https://store.example.test:8443/app-store/downloads/package_7/Setup.EXE?x=1"};
}

TEST(VaInstallerManifest, ValidationRulesInOrder) {
  const auto options = trusting("https://store.example.test", "store.example.test");
  struct Case {
    std::string label;
    std::function<void(InstallerManifest&)> change;
    std::string error;  // empty: accepted
  };
  const std::string invalid = "VA-vozez 最新版本清单无效";
  const std::string bad_name = "VA-vozez 最新版本文件名无效";
  const std::string bad_url = "VA-vozez 最新版本下载地址无效";
  const std::string untrusted = "VA-vozez 最新版本下载地址不受信任";
  // Each refused row changes one field of the good manifest, so its error belongs to that field. A
  // name with the wrong extension passes the name check and is refused with the address's
  // "untrusted" text. The "host suffix" row shows that a host which merely begins with a trusted
  // name does not match.
  const std::vector<Case> cases = {
      {"as given", [](auto&) {}, ""},
      {"second trusted host",
       [](auto& m) { m.url = "https://link.example.test/app-store/downloads/package_1"; }, ""},
      {"other key", [](auto& m) { m.application_key = "VA-vozez"; }, invalid},
      {"other platform", [](auto& m) { m.platform = "Windows"; }, invalid},
      {"other arch", [](auto& m) { m.arch = "aarch64"; }, invalid},
      {"unreadable version", [](auto& m) { m.version = "1.3"; }, invalid},
      {"size 0", [](auto& m) { m.file_size = 0; }, invalid},
      {"size over 256 MiB", [](auto& m) { m.file_size = 268435457; }, invalid},
      {"digest of 63", [](auto& m) { m.sha256.pop_back(); }, invalid},
      {"digest of 65", [](auto& m) { m.sha256 += "a"; }, invalid},
      {"digest not hex", [](auto& m) { m.sha256[0] = 'g'; }, invalid},
      {"folder in name", [](auto& m) { m.file_name = "tools\\setup.exe"; }, bad_name},
      {"slash in name", [](auto& m) { m.file_name = "tools/setup.exe"; }, bad_name},
      {"dot dot", [](auto& m) { m.file_name = ".."; }, bad_name},
      {"quote in name", [](auto& m) { m.file_name = "a\"b.exe"; }, bad_name},
      {"control character in name", [](auto& m) { m.file_name = "a\nb.exe"; }, bad_name},
      {"not an installer type", [](auto& m) { m.file_name = "setup.msi"; }, untrusted},
      {"not a URL", [](auto& m) { m.url = "/app-store/downloads/package_7/x"; }, bad_url},
      {"plain http", [](auto& m) { m.url = "http://store.example.test/app-store/downloads/package_7"; },
       untrusted},
      {"other host", [](auto& m) { m.url = "https://evil.example.test/app-store/downloads/package_7"; },
       untrusted},
      {"host suffix",
       [](auto& m) { m.url = "https://store.example.test.evil/app-store/downloads/package_7"; }, untrusted},
      {"other path", [](auto& m) { m.url = "https://store.example.test/app-store/package_7"; }, untrusted},
  };
  for (const auto& c : cases) {
    // A new manifest for each row, so that changes do not add up.
    auto manifest = good_manifest();
    c.change(manifest);
    auto validated = validate_installer_manifest(manifest, "windows", "x86_64", options);
    if (c.error.empty()) {
      ASSERT_TRUE(validated.ok()) << c.label << ": " << validated.error().message();
      EXPECT_EQ(validated->sha256, kDigest) << c.label;
    } else {
      ASSERT_FALSE(validated.ok()) << c.label;
      EXPECT_EQ(validated.error().message(), c.error) << c.label;
    }
  }
  auto upper = good_manifest();
  upper.sha256 = "A665A45920422F9D417E4867EFDC4FB8A04A1F3FFF1FA07E998E86F7F7A27AE3";
  // A digest in capitals is accepted and handed on in lowercase, the form of kDigest.
  EXPECT_EQ(validate_installer_manifest(upper, "windows", "x86_64", options)->sha256, kDigest);
  // The accepted file type follows the platform: a .dmg is fine for macOS, where the Windows rows
  // need an .exe. The manifest's platform must also equal the one asked for, hence both are
  // changed.
  auto mac = good_manifest();
  mac.platform = "macos";
  mac.file_name = "VA.dmg";
  EXPECT_TRUE(validate_installer_manifest(mac, "macos", "x86_64", options).ok());
}

TEST(VaInstallerManifest, DocumentParsing) {
  // The digest "ab" and the address would not pass validation. Parsing looks only at the presence
  // and type of the fields and ignores unknown ones such as "extra".
  const std::string good =
      R"({"applicationKey":"va-vozez","version":"1.3.0","platform":"windows","arch":"x86_64",)"
      R"("fileName":"Setup.exe","fileSize":3,"sha256":"ab","url":"https://x/y","extra":[1]})";
  auto parsed = parse_installer_manifest(good);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->file_size, 3u);
  EXPECT_EQ(parse_installer_manifest(R"({"applicationKey":"a"})").error().message(),
            "missing field `version`");
  // A repeated key is an error; neither of the two values silently wins.
  EXPECT_FALSE(parse_installer_manifest(R"({"applicationKey":"a","applicationKey":"b"})").ok());
  EXPECT_FALSE(parse_installer_manifest(good + " x").ok());
  std::string negative = good;
  // The 12 is the length of "fileSize":3 with its quotes. The size is unsigned, so -1 must be
  // refused and not turn into a huge number.
  negative.replace(negative.find("\"fileSize\":3"), 12, "\"fileSize\":-1");
  EXPECT_FALSE(parse_installer_manifest(negative).ok());
}

TEST(VaInstallerManifest, StoreTokenMustBeVisibleAscii) {
  EXPECT_TRUE(check_store_token("eyJ.abc-_~+/=").ok());
  // The token goes into the Authorization header, where a line break would end the header and
  // begin another. The last value is one character over 256 KiB (256 * 1024 = 262144) and
  // otherwise valid, so its length alone is refused.
  for (std::string bad :
       {std::string(), std::string("   "), std::string("a b"), std::string("a\r\nX-Evil: 1"),
        std::string("tok\xc3\xa9"), std::string(262145, 'a')}) {
    // The length tells the values apart in a failure without printing the longest one in full.
    EXPECT_EQ(check_store_token(bad).error().message(), "VA-vozez 商店访问凭证无效") << bad.size();
  }
}

// A store on a fake server: the manifest route and the installer behind the trusted path.
class VaStore : public VaMachine {
 protected:
  void SetUp() override {
    // Must run first: it sets up the folders and variables that the download folder and the
    // started programs depend on.
    VaMachine::SetUp();
    store_ = FakeHttpServer::start();
    ASSERT_NE(store_, nullptr);
    options_.source = trusting(store_->url(), "127.0.0.1");
    // The fake server speaks plain HTTP, which the trust rule refuses otherwise, as the dispatcher
    // test at the end shows.
    options_.source.accept_plain_http = true;
    options_.source.timeouts = {2000ms, 5000ms, 5000ms};
  }

  // The installer the store serves: the fake program itself, run as the installer with these
  // options (testkit/fake_va_vozez).
  std::string installer_with(const std::string& installer_options) {
    // The options travel in the environment, not in the returned bytes, and are read when the
    // program runs. A later call therefore changes what any installer started after it does, even
    // one offered earlier.
    env_.set("FAKE_VA_VOZEZ_INSTALLER", installer_options);
    auto program = platform::read_file_bounded(fake_program(), 256 << 20);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(program.ok());
    return program ? *program : std::string();
  }

  void offer(const std::string& version, const std::string& body, std::string digest = "",
             std::uint64_t size = 0) {
    // An empty digest or a size of 0 means "take it from the body", so by default the manifest
    // matches the file served.
    if (digest.empty()) digest = sha256_hex(body);
    if (size == 0) size = body.size();
    OrderedJson manifest = {{"applicationKey", "va-vozez"},
                            {"version", version},
                            {"platform", "windows"},
                            {"arch", "x86_64"},
                            {"fileName", "Setup.exe"},
                            {"fileSize", size},
                            {"sha256", digest},
                            {"url", store_->url(kInstallerRoute)}};
    // Setting a route again replaces its earlier reply, so a test can offer one version after
    // another.
    store_->on("GET", std::string(kManifestRoute), FakeReply::json(200, to_compact_json(manifest)));
    store_->on("GET", std::string(kInstallerRoute), FakeReply::text(200, body));
  }

  // Counts from the start of the server, over all installations in the test.
  std::size_t downloads() const { return store_->requests("GET", std::string(kInstallerRoute)).size(); }
  bool download_dir_empty() const {
    auto entries = platform::list_directory(cv_buddy_download_dir());
    // A folder that cannot be listed, for example because it was never created, counts as empty.
    return !entries || entries->empty();
  }

  // Lies under /app-store/downloads/package_..., the kind of path the trust rule accepts.
  static constexpr std::string_view kInstallerRoute = "/app-store/downloads/package_42/Setup.exe";
  std::unique_ptr<FakeHttpServer> store_;
  CvBuddyInstallOptions options_;
};

TEST_F(VaStore, ManifestRequestFailures) {
  const std::optional<std::string> token = "store-token";
  store_->on("GET", std::string(kManifestRoute),
             FakeReply::text(302, "").with_header("Location", "/elsewhere"));
  // The manifest request does not follow redirects: the 302 itself is the failure. The installer
  // download does follow them, as a later test shows.
  EXPECT_EQ(fetch_installer_manifest_blocking(token, options_.source).error().message(),
            "无法取得 VA-vozez 最新版本（HTTP 302）");
  EXPECT_EQ(store_->requests("GET", std::string(kManifestRoute)).at(0).header("Authorization"),
            "Bearer store-token");
  store_->on("GET", std::string(kManifestRoute), FakeReply::json(200, ""));
  EXPECT_EQ(fetch_installer_manifest_blocking(token, options_.source).error().message(),
            "VA-vozez 最新版本清单大小无效");
  // 65537 blanks are one byte over 64 KiB. The answer is the size text and not a parse error, so
  // the length is judged before the content.
  store_->on("GET", std::string(kManifestRoute), FakeReply::json(200, std::string(65537, ' ')));
  EXPECT_EQ(fetch_installer_manifest_blocking(token, options_.source).error().message(),
            "VA-vozez 最新版本清单大小无效");
  store_->on("GET", std::string(kManifestRoute), FakeReply::json(200, "{\"applicationKey\":1}"));
  EXPECT_TRUE(fetch_installer_manifest_blocking(std::nullopt, options_.source)
                  .error()
                  .message()
                  .starts_with("无法解析 VA-vozez 最新版本："));
  EXPECT_FALSE(store_->requests().back().header("Authorization").has_value()) << "no token, no header";
  offer("1.3.0", "MZ");
  auto fetched = fetch_installer_manifest_blocking(token, options_.source);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ(fetched->version, "1.3.0");
  // A store that cannot be reached gives another text than one that answers with a bad status,
  // which keeps the two causes apart.
  store_->stop();
  EXPECT_TRUE(fetch_installer_manifest_blocking(token, options_.source)
                  .error()
                  .message()
                  .starts_with("无法检查 VA-vozez 最新版本："));
}

TEST_F(VaStore, DownloadIsVerifiedAndLeavesNoFileOnMismatch) {
  const std::string body = "installer bytes";
  // Built by hand, so the download is tested without the manifest step: address, digest, file
  // name, version and size.
  ValidatedInstaller installer{store_->url(kInstallerRoute), sha256_hex(body), "Setup.exe", "1.3.0",
                               body.size()};
  store_->on("GET", std::string(kInstallerRoute), FakeReply::text(200, body));

  auto path = run(download_cv_buddy_installer(installer, "tok", options_.source));
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(path->parent_path(), cv_buddy_download_dir());
  EXPECT_TRUE(path->filename().string().ends_with("-Setup.exe"));
  // 36 characters of UUID, 1 hyphen and 9 for "Setup.exe" make 46. The random part keeps two
  // downloads of the same file from colliding.
  EXPECT_EQ(path->filename().string().size(), 36u + 1 + 9) << "uuid, hyphen, file name";
  EXPECT_EQ(platform::read_file_bounded(*path, 1024).value(), body);
  // After a successful download the file belongs to the caller. Left in place, it would fail the
  // empty-folder check of every row below.
  ASSERT_TRUE(platform::remove_file(*path).ok());

  struct Case {
    std::string label;
    std::string digest;
    std::uint64_t size;
    FakeReply reply;
    std::string error;
  };
  const std::string failed = "VA-vozez 安装包校验失败，已停止安装";
  // The body has 15 bytes, so the two size rows announce 16 and 14. Their digest is right, which
  // shows that the size is checked in its own right.
  const std::vector<Case> cases = {
      {"digest differs", std::string(kDigest), body.size(), FakeReply::text(200, body), failed},
      {"one byte short", sha256_hex(body), body.size() + 1, FakeReply::text(200, body), failed},
      {"one byte long", sha256_hex(body), body.size() - 1, FakeReply::text(200, body), failed},
      {"status", sha256_hex(body), body.size(), FakeReply::text(404, "gone"),
       "VA-vozez 下载失败（HTTP 404）"},
  };
  for (const auto& c : cases) {
    store_->on("GET", std::string(kInstallerRoute), c.reply);
    ValidatedInstaller wanted = installer;
    wanted.sha256 = c.digest;
    wanted.file_size = c.size;
    auto result = run(download_cv_buddy_installer(wanted, "tok", options_.source));
    ASSERT_FALSE(result.ok()) << c.label;
    EXPECT_EQ(result.error().message(), c.error) << c.label;
    // Checked after each failure, because a refused file must not stay where something could run
    // it later.
    EXPECT_TRUE(download_dir_empty()) << c.label;
  }
}

// The download folder replaced by a link: refused before any file is created.
TEST_F(VaStore, ADownloadFolderThatIsALinkIsRefused) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  const std::string body = "installer bytes";
  ValidatedInstaller installer{store_->url(kInstallerRoute), sha256_hex(body), "Setup.exe", "1.3.0",
                               body.size()};
  (void)platform::remove_tree(cv_buddy_download_dir());
  ASSERT_TRUE(platform::create_dir_all(machine_ / "other").ok());
  // Works only because the real folder was removed just before; a link cannot be created over an
  // existing one.
  ASSERT_TRUE(platform::testing::make_symlink(machine_ / "other", cv_buddy_download_dir()).ok());
  store_->on("GET", std::string(kInstallerRoute), FakeReply::text(200, body));
  EXPECT_EQ(run(download_cv_buddy_installer(installer, "tok", options_.source)).error().message(),
            "VA-vozez 下载目录不安全");
  // The link's target stays empty, so nothing was written through it.
  EXPECT_TRUE(platform::list_directory(machine_ / "other")->empty());
}

TEST_F(VaStore, TheTokenStaysWithTheOriginalHostAcrossRedirects) {
  auto mirror = FakeHttpServer::start();
  ASSERT_NE(mirror, nullptr);
  const std::string body = "installer bytes";
  mirror->on("GET", "/files/setup.exe", FakeReply::text(200, body));
  // Same host, then another host ("localhost" is not "127.0.0.1").
  store_->on("GET", std::string(kInstallerRoute),
             FakeReply::text(302, "").with_header("Location", store_->url("/app-store/hop")));
  store_->on("GET", "/app-store/hop",
             FakeReply::text(302, "").with_header(
                 "Location", "http://localhost:" + std::to_string(mirror->port()) + "/files/setup.exe"));
  ValidatedInstaller installer{store_->url(kInstallerRoute), sha256_hex(body), "Setup.exe", "1.3.0",
                               body.size()};
  auto path = run(download_cv_buddy_installer(installer, "secret-token", options_.source));
  ASSERT_TRUE(path.ok()) << path.error().message();
  EXPECT_EQ(store_->requests("GET", "/app-store/hop").at(0).header("Authorization"), "Bearer secret-token");
  const auto at_mirror = mirror->requests("GET", "/files/setup.exe");
  ASSERT_EQ(at_mirror.size(), 1u);
  // "localhost" reaches the same computer, but hosts are compared by name. The token was meant for
  // the store and must not reach another host.
  EXPECT_FALSE(at_mirror[0].header("Authorization").has_value());
}

TEST_F(VaStore, FreshInstallDownloadsRunsSilentlyAndStarts) {
  offer("1.3.0", installer_with("--version 1.3.0.4"));
  auto status = run(install_cv_buddy("store-token", options_));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->version, "1.3.0");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(download_dir_empty()) << "the installer is deleted after its run";
  // Only the beginning is compared here, as the started application may or may not have written
  // its own line yet.
  EXPECT_TRUE(log_text().starts_with("installer /S\n"));
  // The started application creates its profile by itself; the answer may come before that.
  ASSERT_TRUE(wait_for_starts(1));
  // After the wait the log is complete: one silent installer run, then one start, in that order.
  EXPECT_EQ(log_text(), "installer /S\nstarted\n");
  // Relies on the application having written its profile by the time it logs its start.
  EXPECT_EQ(cv_buddy_profile_ready().value(), true);
}

TEST_F(VaStore, CurrentCopyIsStartedWithoutDownloadAndProfileRepaired) {
  const fs::path program = profile() / "AppData/Local/Programs/VA-vozez/corvane-harness-desktop.exe";
  ASSERT_TRUE(platform::create_dir_all(program.parent_path()).ok());
  fs::copy_file(fake_program(), program);
  // 1.10.0 against the store's 1.9.9: only a numeric comparison sees the installed copy as the
  // newer one, a textual one would download the older version over it.
  ASSERT_TRUE(platform::attach_version_resource(program,
                                                platform::make_version_resource({1, 10, 0, 0}, {1, 10, 0, 0}))
                  .ok());
  // Valid JSON but no usable profile, so the installation has to repair it before it starts the
  // program.
  write_package(R"({"broken":true})");
  offer("1.9.9", installer_with("--version 1.9.9"));
  // No token is a valid call: the manifest is then requested without an Authorization header, as
  // checked below. A blank token, by contrast, is refused in the next test.
  auto status = run(install_cv_buddy(std::nullopt, options_));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->version, "1.10.0");
  EXPECT_EQ(status->profile_state, "ready") << "repaired before the start";
  EXPECT_EQ(downloads(), 0u) << "1.10.0 is newer than 1.9.9";
  EXPECT_FALSE(store_->requests().at(0).header("Authorization").has_value());

  // The store is gone: the supported installed copy is started all the same.
  store_->stop();
  status = run(install_cv_buddy("store-token", options_));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->ready);
  // One start for each of the two installations. The wait also keeps the programs from writing
  // into the machine folder while it is being removed.
  EXPECT_TRUE(wait_for_starts(2));
}

TEST_F(VaStore, FailuresOfTheInstallation) {
  // Bad tokens are refused before any request.
  EXPECT_EQ(run(install_cv_buddy("   ", options_)).error().message(), "VA-vozez 商店访问凭证无效");
  EXPECT_EQ(run(install_cv_buddy(std::string(262145, 'a'), options_)).error().message(),
            "VA-vozez 商店访问凭证无效");
  // Still no request at all, not even for the manifest: the token is checked before anything goes
  // out.
  EXPECT_EQ(store_->request_count(), 0u);

  // Installer exit code 2: the text, and the installer file is gone.
  offer("1.3.0", installer_with("--exit 2"));
  EXPECT_EQ(run(install_cv_buddy("tok", options_)).error().message(), "VA-vozez 安装失败（退出码 2）");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(download_dir_empty());

  // The installer succeeds but leaves no main program.
  offer("1.3.0", installer_with("--no-program"));
  // An exit code of 0 is not taken as proof; the main program is looked for again after the run.
  EXPECT_EQ(run(install_cv_buddy("tok", options_)).error().message(), "VA-vozez 安装完成后仍未找到主程序");

  // An installer that never ends is stopped after its time.
  offer("1.3.0", installer_with("--hang"));
  // Applies to the rest of the test, where no further installer is run. The value appears in the
  // message, so the two must change together.
  options_.installer_timeout = 300ms;
  EXPECT_EQ(run(install_cv_buddy("tok", options_)).error().message(),
            "VA-vozez 安装程序超过 300ms 仍未结束，已停止安装");
  // The file can only be deleted once the stopped installer no longer holds it open, so this also
  // shows that the process is really gone.
  EXPECT_TRUE(download_dir_empty());

  // Not installed and the store unreachable: the manifest step's text.
  store_->stop();
  EXPECT_TRUE(
      run(install_cv_buddy("tok", options_)).error().message().starts_with("无法检查 VA-vozez 最新版本："));

  // Installed with an unreadable version: nothing else happens.
  place_program(profile() / "AppData/Local/VA-vozez/corvane-harness-desktop.exe", std::nullopt);
  // The store is still stopped, yet the answer is about the version and not about the store. A
  // copy whose version cannot be read is never overwritten on a guess.
  EXPECT_EQ(run(install_cv_buddy("tok", options_)).error().message(),
            "无法读取已安装 VA-vozez 的版本，已停止自动覆盖安装。请稍后重试或联系 IT 检查程序文件访问权限");
}

}  // namespace
// The web interface's "一键配置" as the dispatcher runs it: no options from the caller, so the
// installation takes the deployment's settings (here a store on plain HTTP, whose installer
// address the trust rule then refuses). The answer is an error, and the client lives on.
TEST_F(VaStore, DispatchedInstallTakesTheDeploymentSettings) {
  // The settings come from the environment here; the fixture's options_, which accept plain HTTP,
  // are not passed to the command.
  env_.set(std::string(kAppStoreUrlKey), store_->url());
  env_.set(std::string(kAppStoreDownloadHostKey), "127.0.0.1");
  offer("1.3.0", installer_with("--version 1.3.0.4"));
  auto registry = std::make_shared<CommandRegistry>();
  ASSERT_TRUE(register_va_app_commands(*registry));
  AsyncRuntime runtime(1);
  CommandDispatcher dispatcher(registry, runtime.executor());
  shell::testing::RecordingApp app;
  // The test keeps its own reference to the state so that it can look at the gate after the
  // command has ended.
  auto state = std::make_shared<AppState>();
  app.states().manage_shared(state);

  // The answer arrives on a thread of the runtime, so the mutex guards it and the condition
  // variable wakes the test.
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<OrderedJson> answer;
  DispatchCall call{"ensure_cv_buddy_installed", OrderedJson::parse(R"({"accessToken":"store-token"})"),
                    shell::Responder(1, [&](std::string message) {
                      std::lock_guard lock(mutex);
                      answer = OrderedJson::parse(message);
                      answered.notify_all();
                    })};
  ASSERT_TRUE(dispatcher.dispatch(app, call));
  std::unique_lock lock(mutex);
  // The predicate covers an answer that came before the wait began, as well as a wake-up without
  // one. The 20 seconds keep a lost answer from blocking the run for good.
  ASSERT_TRUE(answered.wait_for(lock, 20s, [&] { return answer.has_value(); }));
  // The manifest was fetched over plain HTTP, but the installer's address fails the trust rule
  // although its host is listed.
  EXPECT_EQ((*answer)["error"], "VA-vozez 最新版本下载地址不受信任") << answer->dump();
  EXPECT_EQ(store_->requests("GET", std::string(kManifestRoute)).at(0).header("Authorization"),
            "Bearer store-token");
  EXPECT_EQ(downloads(), 0u);
  // The gate is checked as soon as the answer is in, so a failed installation must release it
  // before it responds.
  EXPECT_FALSE(state->llm_config_operation_gate->is_held());
}

}  // namespace corvane::client
