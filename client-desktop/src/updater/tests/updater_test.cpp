// The updater against Debian's minisign (its keys and signatures made at build time) and a fake
// update endpoint on loopback: what minisign signed verifies, every alteration (data, trusted
// comment, key) is refused, and the plugin installs only verified packages, reporting the
// download's progress as events.
#include <gtest/gtest.h>

#include <sodium.h>

#include <chrono>
#include <fstream>
#include <future>
#include <numeric>

#include "app_context/app_context.h"
#include "base/hex.h"
#include "platform/file_system.h"
#include "platform/package_installer.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "shell/testing/recording_app.h"
#include "testkit/contracts.h"
#include "testkit/http_fake.h"
#include "updater/minisign.h"
#include "updater/update_client.h"
#include "updater/updater_plugin.h"

namespace corvane::client::updater {
namespace {

using platform::testing::TempFolder;
using testkit::FakeHttpServer;
using testkit::FakeReply;

// What minisign made at build time (tests/sign_fixtures); none where it is not installed.
std::filesystem::path minisign_fixtures() {
#ifdef CORVANE_MINISIGN_FIXTURES
  return platform::utf8_path(CORVANE_MINISIGN_FIXTURES);
#else
  return {};
#endif
}

// A file that cannot be read gives an empty string, the same as an empty file, so callers have to
// check the text where the difference matters. The limit is 64 MiB.
std::string read_text(const std::filesystem::path& path) {
  auto text = platform::read_file_bounded(path, 64 << 20);
  return text ? *text : std::string();
}

std::string base64(std::string_view bytes) {
  // The length from libsodium includes a terminating NUL, which the resize below cuts off: 3 bytes
  // need 4 characters plus the NUL, so 5 becomes 4. Empty input gives 1, which becomes 0.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// A minisign key pair without a password and the signatures made with it: made by minisign at
// build time (tests/sign_fixtures lists every key and what each signs), so the Windows program,
// which cannot start a host program, checks the same minisign output as the Linux one.
class Signer {
 public:
  // A missing key file is recorded as a failure but does not stop the constructor, so the test
  // goes on with an empty key text.
  explicit Signer(std::string name) : name_(std::move(name)) {
    public_key_file = read_text(minisign_fixtures() / name_ / "key.pub");
    EXPECT_FALSE(public_key_file.empty()) << "no key " << name_ << " among minisign's fixtures";
  }

  // Signs nothing itself: it looks for a ready-made signature with the same key name, data hash,
  // mode and trusted comment. New test data or a new comment therefore needs a new fixture first.
  // When none fits, the test is marked failed and an empty text is returned.
  std::string sign(std::string_view data, bool legacy = false,
                   std::string_view trusted_comment = "corvane-link 1.0.31") const {
    // With exceptions switched off, missing or broken JSON gives a discarded value, which the
    // array test below turns into a readable failure.
    const auto index =
        nlohmann::json::parse(read_text(minisign_fixtures() / "signatures.json"), nullptr, false);
    if (!index.is_array()) {
      ADD_FAILURE() << "minisign's fixtures have no list of signatures";
      return {};
    }
    for (const auto& entry : index) {
      // The data is identified by its SHA-256, so the index need not contain the signed bytes, and
      // a change of one byte finds no entry.
      if (entry["key"] == name_ && entry["sha256"] == sha256_hex(data) && entry["legacy"] == legacy &&
          entry["comment"] == trusted_comment) {
        return read_text(minisign_fixtures() / entry["file"].get<std::string>());
      }
    }
    ADD_FAILURE() << "minisign signed no such data with " << name_ << " (comment \"" << trusted_comment
                  << "\", legacy " << legacy << "): add it to tests/sign_fixtures";
    return {};
  }

  std::string public_key_file;

 private:
  std::string name_;
};

class MinisignTest : public ::testing::Test {
 protected:
  // The skip returns from this method only. A derived fixture that calls it has to test
  // IsSkipped() before it goes on with its own set-up.
  void SetUp() override {
    if (minisign_fixtures().empty())
      GTEST_SKIP() << "minisign is not installed (scripts/bootstrap installs it)";
    // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so a
    // later test in the same process gets 1 and must pass as well.
    ASSERT_GE(sodium_init(), 0);
  }
  TempFolder folder_;
};

// Encodes the key file first because verify_package expects the key in the form of the setting,
// while the signature goes in as plain file text.
Status verify_text(const std::string& key_file, const std::string& signature, std::string_view data) {
  return verify_package(base64(key_file), signature, data);
}

TEST_F(MinisignTest, AcceptsWhatMinisignSignedAndRefusesEveryAlteration) {
  Signer signer("trusted");
  Signer other("other");
  const std::string data = "installer bytes \x01\x02 of corvane-link 1.0.31";
  // Runs everything for both minisign forms: the legacy one signs the data itself, the other a
  // hash of it.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed (legacy)" : "ED (prehashed)");
    const std::string signature = signer.sign(data, legacy);
    auto parsed = parse_signature(signature);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->algorithm, legacy ? SignatureAlgorithm::legacy : SignatureAlgorithm::prehashed);
    EXPECT_EQ(parsed->trusted_comment, "corvane-link 1.0.31");
    // The untouched signature has to pass first; otherwise the refusals below could come from a
    // broken fixture and would prove nothing.
    ASSERT_TRUE(verify_text(signer.public_key_file, signature, data));

    // Another key with the first key's id still fails: the id is only a hint.
    auto other_key = parse_public_key(other.public_key_file);
    auto trusted_key = parse_public_key(signer.public_key_file);
    ASSERT_TRUE(other_key && trusted_key);
    EXPECT_NE(signer.public_key_file.find("minisign public key " + key_id_text(trusted_key->key_id) + "\n"),
              std::string::npos);
    // Another key's material under the expected id gets past the comparison of ids, so only the
    // signature calculation is left to refuse it.
    MinisignPublicKey impostor = *other_key;
    impostor.key_id = trusted_key->key_id;

    std::string altered_comment = signature;
    // Only the comment changes, not the signature over the data. The refusal has to come from
    // minisign's second signature, which covers the first signature together with the trusted
    // comment.
    altered_comment.replace(altered_comment.find("1.0.31"), 6, "9.9.99");
    // The results are computed while the array is being filled, so the loop below only compares
    // them. Each expected text is specific to its cause, which shows that the right check refused.
    struct Case {
      const char* name;
      Status result;
      const char* expected;
    } cases[] = {
        {"tampered data", verify_text(signer.public_key_file, signature, data + "!"),
         "does not match its content"},
        {"trusted comment", verify_text(signer.public_key_file, altered_comment, data), "trusted comment"},
        {"other key", verify_text(other.public_key_file, signature, data), "not with the trusted key"},
        {"same id, other key",
         verify_signature(impostor, *parsed,
                          std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())),
         "does not match its content"},
        {"no signature", verify_text(signer.public_key_file, "", data), "invalid minisign signature"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Has to stop the test when it fails, because the next line reads an error that an accepted
      // signature would not have.
      ASSERT_FALSE(c.result);
      EXPECT_NE(c.result.error().message().find(c.expected), std::string::npos) << c.result.error().message();
    }
  }
}

TEST(MinisignKeyId, IsPrintedAsMinisignPrintsIt) {
  // A little-endian number in upper-case hex without leading zeros, as minisign's own comments.
  EXPECT_EQ(key_id_text({0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}), "123456789ABCDEF");
  EXPECT_EQ(key_id_text({0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}), "FEDCBA9876543210");
  // The first byte is the lowest: 0x0a with seven zero bytes is the number 10, printed as one
  // digit after fifteen zeros are dropped.
  EXPECT_EQ(key_id_text({0x0a, 0, 0, 0, 0, 0, 0, 0}), "A");
  // Dropping the leading zeros has to stop at the last digit, so an id of zero is still printed.
  EXPECT_EQ(key_id_text({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

// Reads the settings that are built into the application, so a damaged key or endpoint template
// fails here and not in a running program's first update check.
TEST(UpdaterSettingsTest, TheBuiltInPublicKeyIsAMinisignKeyAndTheEndpointIsFilled) {
  const ApplicationContext context = build_application_context();
  auto key_file = decode_base64_file(context.updater.pubkey);
  ASSERT_TRUE(key_file) << key_file.error().message();
  auto key = parse_public_key(*key_file);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_NE(key_file->find(key_id_text(key->key_id)), std::string::npos) << "the comment names the key id";
  UpdaterConfig config;
  config.endpoint_template = context.updater.endpoint;
  config.target = "windows";
  config.arch = "x86_64";
  config.current_version = "1.0.28";
  // The endpoint's last three path segments are the target, the architecture and the running
  // version, in that order.
  EXPECT_EQ(endpoint_url(config), "https://" + std::string(update_host()) +
                                      "/app-store/updates/corvane-link/windows/x86_64/1.0.28");
}

TEST(UpdaterVersionTest, ComparesDottedVersionsAndReadsManifests) {
  EXPECT_EQ(*compare_versions("1.0.28", "1.0.28"), 0);
  EXPECT_EQ(*compare_versions("1.0.29", "1.0.28"), 1);
  // The last parts are compared as the numbers 10 and 9; as text, "1.0.10" would sort before
  // "1.0.9".
  EXPECT_EQ(*compare_versions("1.0.10", "1.0.9"), 1);
  // The leading v is dropped and the missing third part counts as 0, so {1, 1, 0} is compared with
  // {1, 0, 99} and the second part decides.
  EXPECT_EQ(*compare_versions("v1.1", "1.0.99"), 1);
  EXPECT_FALSE(compare_versions("1.0.x", "1.0.0"));
  EXPECT_FALSE(
      parse_manifest(R"({"version":"1.0.31","url":"http://x/p.exe","signature":"AA=="})", "1.0.28", false));
  // The address is acceptable here, so the missing signature is what makes this manifest an error.
  EXPECT_FALSE(parse_manifest(R"({"version":"1.0.31","url":"https://x/p.exe"})", "1.0.28", false));
  // Well-formed JSON, but an array: the manifest has to be an object.
  EXPECT_FALSE(parse_manifest("[]", "1.0.28", false));
  // A manifest nested deeper than the JSON reader's bound is refused, not read.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // The nested arrays sit under `x`, a key that parse_manifest does not look at, so the refusal
  // has to come from reading the document as a whole.
  EXPECT_FALSE(
      parse_manifest(R"({"version":"1.0.31","url":"https://x/p.exe","signature":"AA==","x":)" + deep + "}",
                     "1.0.28", false));
  // An equal version counts as not newer. It answers with an empty optional and not an error,
  // because the signature field is not looked at once the version is settled.
  auto older =
      parse_manifest(R"({"version":"1.0.28","url":"https://x/p.exe","signature":""})", "1.0.28", false);
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->has_value());

  // The signed version: named as a word of the trusted comment, and newer than the running one.
  EXPECT_TRUE(check_signed_version("corvane-link 1.0.31", "1.0.31", "1.0.28"));
  // A tab separates words just as a space does, and the version may stand anywhere in the comment.
  EXPECT_TRUE(check_signed_version("release\t1.0.31\tstable", "1.0.31", "1.0.28"));
  // The comment does name this version, so the first check passes and the message has to come from
  // the comparison with the running version. The next case does the same for a lower version.
  EXPECT_NE(
      check_signed_version("corvane-link 1.0.28", "1.0.28", "1.0.28").error().message().find("not newer"),
      std::string::npos);
  EXPECT_NE(
      check_signed_version("corvane-link 1.0.27", "1.0.27", "1.0.28").error().message().find("not newer"),
      std::string::npos);
  // A hyphen does not separate words, so the whole comment is a single word that differs from
  // "1.0.31".
  EXPECT_FALSE(check_signed_version("corvane-link-1.0.31", "1.0.31", "1.0.28"));
  EXPECT_FALSE(check_signed_version("", "1.0.31", "1.0.28"));
}

TEST(UpdaterManifestContractTest, TheSandboxReleaseIsReadAsAnOfferForOlderVersionsOnly) {
  // The sandbox's update service serves this manifest with the signature of its package.
  auto manifest = nlohmann::json::parse(testkit::contract_text("update_manifest.json"));
  // The contract's own signature value is replaced by base64 text that decodes. That is enough
  // here, because parse_manifest decodes the signature but does not verify it.
  manifest["signature"] = base64("untrusted comment: signature\n");
  auto offer = parse_manifest(manifest.dump(), "1.0.28", false);
  ASSERT_TRUE(offer) << offer.error().message();
  ASSERT_TRUE(offer->has_value());
  EXPECT_EQ((*offer)->version, manifest["version"]);
  EXPECT_EQ((*offer)->url, manifest["url"]);
  EXPECT_EQ((*offer)->notes, manifest["notes"]);
  EXPECT_EQ((*offer)->date, manifest["pub_date"]);
  // The same manifest, read by a program that already runs its version, has to give no offer and
  // no error.
  auto current = parse_manifest(manifest.dump(), manifest["version"].get<std::string>(), false);
  ASSERT_TRUE(current);
  EXPECT_FALSE(current->has_value());
}

// The plugin in an application without a platform, against a fake update endpoint.
class UpdaterPluginTest : public MinisignTest {
 protected:
  void SetUp() override {
    MinisignTest::SetUp();
    // A skip in the base set-up only ends that call, so without this line the server and the
    // fixtures would be prepared for a test that is not going to run.
    if (IsSkipped()) return;
    env_.set("CORVANE_MACHINE_ROOT", (folder_ / "machine").string());
    env_.set("SystemRoot", std::nullopt);
    // Windows hands the package to the system in the temporary folder: the test's own.
    ASSERT_TRUE(platform::create_dir_all(folder_ / "temp"));
    env_.set("TMP", (folder_ / "temp").string());
    env_.set("TEMP", (folder_ / "temp").string());
    env_.set("CORVANE_TEST_INSTALLER_RECORD", installer_record().string());
    // Each test gets its own loopback server; config() and offer() take their addresses from it,
    // so it has to run before either is called.
    fake_ = FakeHttpServer::start();
    ASSERT_TRUE(fake_);
    signer_ = std::make_unique<Signer>("release");
    // What minisign signed (tests/sign_fixtures): on Windows a program that records its run.
    package_ = read_text(minisign_fixtures() / "package.bin");
    // The size case of the refusal test sets its limit to 64 KiB, so the package has to be larger
    // than that. An unreadable fixture, read as empty text, is caught here too.
    ASSERT_GT(package_.size(), 64u * 1024);
  }

  // Where the package records its arguments when Windows runs it as the installer.
  std::filesystem::path installer_record() const { return folder_ / "installer-record.txt"; }

  // Nothing was handed to the installer.
  void expect_nothing_installed() {
    // Asks for the installer folder itself to be missing, which is stricter than an empty one: a
    // test that has already installed something cannot use this check afterwards.
    EXPECT_FALSE(platform::path_exists(platform::package_installer_dir()));
    EXPECT_FALSE(platform::path_exists(installer_record()));
  }

  UpdaterConfig config() {
    UpdaterConfig config;
    // Once its placeholders are filled from the fields below, this address is the path that
    // offer() registers, so a change to target, arch or version has to be made in both places.
    config.endpoint_template =
        fake_->url("/app-store/updates/corvane-link/{{target}}/{{arch}}/{{current_version}}");
    config.public_key = base64(signer_->public_key_file);
    config.target = "windows";
    config.arch = "x86_64";
    config.current_version = "1.0.28";
    config.installer_mode = "passive";
    // The fake server speaks plain http, which would otherwise be refused for the endpoint as well
    // as for the package address.
    config.allow_plain_http = true;
    return config;
  }

  // Registers a manifest for 1.0.31 and the package it points to. The two arguments are
  // independent, so a test can pair a package with a signature that does not belong to it. The
  // refusal test calls this once per case with the same paths and relies on the latest reply being
  // served.
  void offer(const std::string& served_package, const std::string& signature_text) {
    fake_->on(
        "GET", "/app-store/updates/corvane-link/windows/x86_64/1.0.28",
        FakeReply::json(200, nlohmann::json{{"version", "1.0.31"},
                                            {"pub_date", "2026-03-02T01:00:00Z"},
                                            {"notes", "fixes"},
                                            {"url", fake_->url("/packages/corvane-link-1.0.31-setup.exe")},
                                            {"signature", base64(signature_text)}}
                                 .dump()));
    fake_->on("GET", "/packages/corvane-link-1.0.31-setup.exe", FakeReply::text(200, served_package));
  }

  // Calls a plugin command and waits for its answer: {"ok":…,"value"|"error":…}.
  nlohmann::json call(shell::Plugin& plugin, std::string_view command, shell::Json args) {
    // Copies of the responder travel into a pool job, so the promise is shared and lives as long
    // as the last copy does.
    auto answer = std::make_shared<std::promise<std::string>>();
    // The 1 is the request id, which comes back as "id" in the answer; the test without an update
    // compares it.
    shell::Responder responder(1, [answer](std::string message) { answer->set_value(std::move(message)); });
    EXPECT_TRUE(plugin.invoke(app_, command, args, responder));
    auto future = answer->get_future();
    // The time limit is far above what the loopback exchanges need, so reaching it means that a
    // command gave no answer.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return nlohmann::json::parse(future.get());
  }

  // Picks the progress payloads out of all the messages the application has recorded, in the order
  // of delivery. The recording covers the whole test, so a second download would add to the same
  // list.
  std::vector<nlohmann::json> progress_events() {
    std::vector<nlohmann::json> events;
    for (const std::string& message : app_.delivered()) {
      auto parsed = nlohmann::json::parse(message);
      // The default makes messages without an `event` field, or with another event's name, fall
      // through.
      if (parsed.value("event", "") == kProgressEvent) events.push_back(parsed["payload"]);
    }
    return events;
  }

  // The file name is the last segment of the package address in offer(), which the updater keeps
  // unchanged because all its characters are allowed.
  std::filesystem::path installed() {
    return platform::package_installer_dir() / "corvane-link-1.0.31-setup.exe";
  }

  // Members are destroyed in reverse order, so this one goes last of the fixture's own, before the
  // base class removes its folder member.
  platform::testing::ScopedEnv env_;
  std::unique_ptr<FakeHttpServer> fake_;
  std::unique_ptr<Signer> signer_;
  std::string package_;
  shell::testing::RecordingApp app_;
};

TEST_F(UpdaterPluginTest, ChecksDownloadsVerifiesAndInstallsWithProgress) {
  offer(package_, signer_->sign(package_));
  auto plugin = make_updater_plugin(config());
  ASSERT_TRUE(plugin->initialize(app_));
  auto check = call(*plugin, "check", {{"timeout", 8000}});
  ASSERT_TRUE(check["ok"]) << check.dump();
  EXPECT_EQ(check["value"]["version"], "1.0.31");
  EXPECT_EQ(check["value"]["currentVersion"], "1.0.28");
  EXPECT_EQ(check["value"]["date"], "2026-03-02T01:00:00Z");

  // The rid comes from the check's answer and finds the stored offer again; the progressId is free
  // text that has to come back in each event.
  auto done = call(*plugin, "download_and_install",
                   {{"rid", check["value"]["rid"]}, {"progressId", "page-1"}, {"timeout", 600000}});
  ASSERT_TRUE(done["ok"]) << done.dump();
  auto events = progress_events();
  // Started, Finished and at least two Progress events, so the package must have been reported in
  // more than one piece.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], package_.size());
  EXPECT_EQ(events.back()["event"], "Finished");
  // Progress events carry the size of a piece and not the total so far, so their sum has to be the
  // exact package size. A lost remainder after the last full step would show up here.
  std::size_t total = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event["progressId"], "page-1");
    if (event["event"] == "Progress") total += event["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(total, package_.size());
#ifdef _WIN32
  // The verified package ran as the installer with the passive mode's switch, and is gone.
  EXPECT_EQ(read_text(installer_record()), "/passive\n");
  EXPECT_TRUE(platform::list_directory(platform::package_installer_dir())->empty());
  ASSERT_TRUE(platform::remove_file(installer_record()));
#else
  EXPECT_EQ(read_text(installed()).size(), package_.size());
  EXPECT_EQ(read_text(installed()), package_);
  // Comparing the whole log also shows that there was just one install, with the configured mode
  // and the full size.
  EXPECT_EQ(read_text(platform::package_installer_dir() / "installs.log"),
            "corvane-link-1.0.31-setup.exe mode=passive bytes=" + std::to_string(package_.size()) + "\n");
#endif

  // The separate download then install route ends the same way; an install without a download fails.
  auto second = call(*plugin, "check", {});
  // The package from the first route went straight to the installer and was not stored, so install
  // has nothing to take under this id.
  auto unknown = call(*plugin, "install", {{"rid", second["value"]["rid"]}});
  EXPECT_FALSE(unknown["ok"]);
  EXPECT_TRUE(call(*plugin, "download", {{"rid", second["value"]["rid"]}})["ok"]);
  // Works only because the download in the line before stored its package under the same rid.
  EXPECT_TRUE(call(*plugin, "install", {{"rid", second["value"]["rid"]}})["ok"]);
#ifdef _WIN32
  EXPECT_EQ(read_text(installer_record()), "/passive\n");
#endif
}

TEST_F(UpdaterPluginTest, RefusesEveryPackageThatIsNotSignedByTheTrustedKeyAndInstallsNothing) {
  Signer stranger("stranger");
  std::string tampered = package_;
  // Flips a single bit and leaves the size unchanged, so only the signature can tell the two
  // packages apart.
  tampered[1000] ^= 0x01;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::uint64_t limit;
    const char* expected;
  } cases[] = {
      {"tampered package", tampered, signer_->sign(package_), kMaxPackageBytes, "does not match its content"},
      {"signed by another key", package_, stranger.sign(package_), kMaxPackageBytes,
       "not with the trusted key"},
      {"unsigned", package_, "", kMaxPackageBytes, "signature"},
      {"too large", package_, signer_->sign(package_), 64 * 1024, "larger than allowed"},
      // An older release with its own valid signature, offered under a newer version.
      {"an older release offered as 1.0.31", package_, signer_->sign(package_, false, "corvane-link 1.0.20"),
       kMaxPackageBytes, "signed for another version"},
      {"a signature naming no version", package_, signer_->sign(package_, false, "timestamp:1700000000"),
       kMaxPackageBytes, "signed for another version"},
      {"the version only as part of a word", package_, signer_->sign(package_, false, "corvane-link 1.0.310"),
       kMaxPackageBytes, "signed for another version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.served, c.signature);
    UpdaterConfig settings = config();
    // Only the size case uses a limit of its own; the other cases keep the regular maximum so that
    // they fail for their own reason.
    settings.max_package_bytes = c.limit;
    // A new plugin for each case, so no offer or stored package is left from the case before.
    auto plugin = make_updater_plugin(settings);
    ASSERT_TRUE(plugin->initialize(app_));
    // An unsigned offer is refused by the check already; the others by the download.
    auto done = call(*plugin, "check", {});
    // Keeps the check's answer when the check itself was refused, so the lines below judge
    // whichever step came last.
    if (done["ok"]) done = call(*plugin, "download_and_install", {{"rid", done["value"]["rid"]}});
    ASSERT_FALSE(done["ok"]);
    EXPECT_NE(done["error"].get<std::string>().find(c.expected), std::string::npos) << done.dump();
    // Asked inside the loop, so that an install shows up under the name of the case that caused
    // it.
    expect_nothing_installed();
  }
}

TEST_F(UpdaterPluginTest, NoUpdateAndEndpointFailuresAreAnsweredPlainly) {
  auto plugin = make_updater_plugin(config());
  ASSERT_TRUE(plugin->initialize(app_));
  const std::string path = "/app-store/updates/corvane-link/windows/x86_64/1.0.28";
  fake_->on("GET", path, FakeReply::text(204, ""));
  // Compares the whole answer: having no update is a success with a null value, not an error.
  EXPECT_EQ(call(*plugin, "check", {}),
            nlohmann::json({{"type", "result"}, {"id", 1}, {"ok", true}, {"value", nullptr}}));
  fake_->on("GET", path, FakeReply::json(500, "{}"));
  auto failed = call(*plugin, "check", {});
  EXPECT_FALSE(failed["ok"]);
  EXPECT_NE(failed["error"].get<std::string>().find("HTTP 500"), std::string::npos);
  // The server accepts the request but does not answer, so only the 200 ms passed below can end
  // the check within the 30 seconds that call() waits.
  fake_->on("GET", path, FakeReply::hang_forever());
  auto late = call(*plugin, "check", {{"timeout", 200}});
  EXPECT_FALSE(late["ok"]);
  // None of the checks above stored an offer in this plugin, so there is nothing to download and
  // the command has to be refused.
  EXPECT_FALSE(call(*plugin, "download_and_install", {{"rid", 999}})["ok"]);
}

}  // namespace
}  // namespace corvane::client::updater
