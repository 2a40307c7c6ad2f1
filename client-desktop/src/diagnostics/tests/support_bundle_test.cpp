// The support archive (checked with libzip and the real `unzip`), its log selection with the
// size limits and redaction, the whole export with its single-flight refusal and event, and the
// planted-secret corpus carried through a real export.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <zip.h>

#include "app/app_state.h"
#include "diagnostics/network_evidence.h"
#include "diagnostics/support_bundle.h"
#include "diagnostics/support_export.h"
#include "diagnostics/support_text.h"
#include "diagnostics_test_support.h"
#include "files/app_data_dir.h"
#include "helper_client/helper_client_timings.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#ifndef _WIN32
#include "platform/testing/killed_writer.h"
#endif
#include "platform/testing/program_run.h"
#ifdef _WIN32
#include "platform/testing/scoped_registry.h"
#endif

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::FakeToolAnswer;

struct Member {
  std::string name;
  std::string bytes;
  zip_uint16_t method = 0;
  time_t mtime = 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
};

std::vector<Member> read_archive(const fs::path& path) {
  std::vector<Member> members;
  int error = 0;
  zip_t* archive = zip_open(path.string().c_str(), ZIP_RDONLY, &error);
  EXPECT_NE(archive, nullptr) << error;
  if (archive == nullptr) return members;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    Member member;
    member.name = stat.name;
    member.method = stat.comp_method;
    member.mtime = stat.mtime;
    zip_file_get_external_attributes(archive, i, 0, &member.opsys, &member.attributes);
    member.bytes.resize(stat.size);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (stat.size > 0) {
      EXPECT_EQ(zip_fread(file, member.bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    }
    zip_fclose(file);
    members.push_back(std::move(member));
  }
  zip_close(archive);
  return members;
}

#ifdef _WIN32
// Windows has no unzip (and wine gives a Linux program it starts no process handle): the archive
// goes to a folder of its own in CORVANE_HOST_CHECK_DIR, where tests/host_unzip_check tests it
// with the host's unzip after this program; given `members`, the archive unzip unpacks must hold
// exactly those files with those bytes.
void hand_to_host_unzip(const fs::path& archive,
                        const std::map<std::string, std::string>* members = nullptr) {
  const auto host_dir = platform::get_env_non_blank("CORVANE_HOST_CHECK_DIR");
  ASSERT_TRUE(host_dir) << "CORVANE_HOST_CHECK_DIR names no folder for the check with unzip";
  static int handed = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path target = platform::utf8_path(*host_dir) / (std::string(info->test_suite_name()) + "." +
                                                            info->name() + "-" + std::to_string(handed++));
  fs::remove_all(target);
  fs::create_directories(target);
  fs::copy_file(archive, target / "archive.zip");
  if (members == nullptr) return;
  for (const auto& [name, bytes] : *members) {
    const fs::path file = target / "members" / platform::utf8_path(name);
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(platform::write_file(file, bytes).ok()) << name;
  }
}
#endif

void expect_unzip_accepts(const fs::path& path) {
#ifdef _WIN32
  hand_to_host_unzip(path);
#elif defined(CORVANE_UNZIP)
  auto run = platform::testing::run_program(CORVANE_UNZIP, {"-t", path.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("No errors detected"), std::string::npos) << run.out;
#else
  GTEST_SKIP() << "unzip is not installed (scripts/bootstrap installs it)";
#endif
}

// `size` bytes of harmless CR LF lines of 16 bytes ("line 000000001\r\n"); the last line has no
// line end, so redaction (which drops a final line end) keeps the size.
std::string plain_log(std::size_t size) {
  std::string text;
  text.reserve(size + 16);
  for (std::size_t i = 0; text.size() < size; ++i) {
    char line[32];
    std::snprintf(line, sizeof(line), "line %09zu\r\n", i);
    text += line;
  }
  text.resize(size);
  text[size - 2] = '.';
  text[size - 1] = '.';
  return text;
}

class SupportBundle : public testing::MachineTest {
 protected:
  SupportBundle() {
    helper_dir_ = platform::host_path("C:\\ProgramData\\corvane-vpn");
    data_dir_ = app_data_dir_or_temp();
    EXPECT_TRUE(platform::create_dir_all(helper_dir_ / "bin" / "logs" / "service").ok());
    EXPECT_TRUE(platform::create_dir_all(data_dir_).ok());
    EXPECT_TRUE(platform::create_dir_all(platform::temp_dir()).ok());
  }
  void write(const fs::path& path, std::string_view bytes) {
    ASSERT_TRUE(platform::write_file(path, bytes).ok());
  }
  fs::path build() {
    const fs::path target = platform::temp_dir() / support_archive_name();
    auto built = build_support_zip(target, "{\"r\":1}", "{\n  \"m\": 1\n}",
                                   "COLLECTED_AT=x\r\nAuthorization: Bearer abc\n");
    EXPECT_TRUE(built) << built.error().message();
    return target;
  }
  static const Member* find(const std::vector<Member>& members, std::string_view name) {
    for (const auto& m : members) {
      if (m.name == name) return &m;
    }
    return nullptr;
  }

  fs::path helper_dir_;
  fs::path data_dir_;
};

TEST_F(SupportBundle, MembersOrderSettingsAndRedaction) {
  write(helper_dir_ / "helper.log", "helper started\r\n");
  write(helper_dir_ / "helper.log.2", "older\r\n");  // .1 is missing: the later ones still count
  const std::string secrets =
      "keep me\nAuthorization: Bearer abc\nCookie: sid=s3cr3t\nGET /callback?code=c0de&x=1\n"
      "capability cvlink_ABCDEF\nid eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3In0.c2lnbmF0dXJlXzEyMw\n";
  write(data_dir_ / "desktop.log", secrets);
  write(data_dir_ / "failure-history.log", "===== CLIENT_FAILURE x =====\r\n");
  write(data_dir_ / "desktop-session.active", "component=desktop\r\n");
  const fs::path service = helper_dir_ / "bin" / "logs" / "service";
  for (int i = 0; i < 8; ++i) write(service / ("ziti-tunneler." + std::to_string(i) + ".log"), "t\r\n");
  write(service / "other.log", "x");

  const fs::path archive = build();
  expect_unzip_accepts(archive);
  const auto members = read_archive(archive);
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  ASSERT_EQ(names.size(), 4u + 5u + 6u + 1u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9),
            (std::vector<std::string>{"diagnostic-report.json", "support-metadata.json",
                                      "windows-network.txt", "README.txt", "logs/00-helper.log",
                                      "logs/01-helper.log.2", "logs/02-desktop.log",
                                      "logs/03-failure-history.log", "logs/04-desktop-session.active"}));
  EXPECT_EQ(names.back(), "logs/collection-manifest.txt");

  std::tm epoch{};
  epoch.tm_year = 80;
  epoch.tm_mday = 1;
  epoch.tm_isdst = -1;
  const time_t dos_epoch = std::mktime(&epoch);
  for (const auto& m : members) {
    EXPECT_EQ(m.method, ZIP_CM_DEFLATE) << m.name;
    EXPECT_EQ(m.mtime, dos_epoch) << m.name;
    EXPECT_EQ(m.opsys, ZIP_OPSYS_UNIX) << m.name;
    EXPECT_EQ(m.attributes >> 16, 0100644u) << m.name;
    for (const char* secret : {"Bearer", "s3cr3t", "c0de", "cvlink_", "eyJhbGciOiJIUzI1NiJ9"}) {
      EXPECT_EQ(m.bytes.find(secret), std::string::npos) << m.name << " holds " << secret;
    }
  }
  EXPECT_EQ(find(members, "diagnostic-report.json")->bytes, "{\"r\":1}");
  EXPECT_EQ(find(members, "support-metadata.json")->bytes, "{\n  \"m\": 1\n}");
  EXPECT_EQ(find(members, "windows-network.txt")->bytes, "COLLECTED_AT=x\r\nAuthorization: [REDACTED]");
  EXPECT_EQ(find(members, "README.txt")->bytes,
            "Corvane Zuro 只读诊断包\r\n\r\n本压缩包不包含 Ziti 身份文件、访问令牌或密码。\r\n"
            "请将整个 ZIP 发送给技术支持，并告知故障发生时间。\r\n");
  EXPECT_EQ(
      find(members, "logs/02-desktop.log")->bytes,
      "keep me\r\nAuthorization: [REDACTED]\r\nCookie: [REDACTED]\r\nGET /callback?code=[REDACTED]&x=1\r\n"
      "[REDACTED: sensitive line removed]\r\nid [REDACTED]");
  const std::string manifest = find(members, "logs/collection-manifest.txt")->bytes;
  EXPECT_EQ(
      manifest.rfind(
          "日志收集上限：单文件 2097152 字节，总计 16777216 字节。\r\nCOLLECTED bytes=14 truncated=false "
          "helper.log -> logs/00-helper.log\r\n",
          0),
      0u)
      << manifest;
  // Six tunnel logs at most; nothing but the archive is left in the folder.
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [](const std::string& n) { return n.find("ziti-tunneler") != std::string::npos; }),
            6);
  const auto left = platform::list_directory(archive.parent_path()).value();
  EXPECT_EQ(left.size(), 1u);
  // An archive that exists under the final name is not replaced.
  const auto again = build_support_zip(archive, "{}", "{}", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "诊断包目标文件已存在：" + archive.string());
  EXPECT_EQ(platform::list_directory(archive.parent_path()).value().size(), 1u);
}

#ifndef _WIN32  // Windows has no fork: the killed export runs in a forked child
// An export killed before its rename leaves its temporary archive; each archive has a new name,
// so the next export, whatever its name, removes what killed exports left in its folder.
TEST_F(SupportBundle, TheNextExportRemovesWhatAKilledExportLeft) {
  const fs::path folder = platform::temp_dir();
  const fs::path killed = folder / support_archive_name();
  ASSERT_EQ(platform::testing::write_killed_before_rename(
                killed, [&] { return build_support_zip(killed, "{}", "{}", ""); }),
            -9);
  ASSERT_EQ(platform::list_directory(folder).value().size(), 1u) << "the killed export's temporary archive";
  const fs::path archive = build();
  const auto left = platform::list_directory(folder).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, archive.filename().string());
}
#endif

TEST_F(SupportBundle, OverlongLogKeepsItsNewestLinesAndIsMarkedTruncated) {
  const std::string body = plain_log(kSupportLogFileLimit);
  write(data_dir_ / "desktop.log", "P" + body);
  write(data_dir_ / "desktop.log.1", body);
  const auto members = read_archive(build());
  EXPECT_TRUE(find(members, "logs/00-desktop.log")->bytes == body.substr(16));
  EXPECT_TRUE(find(members, "logs/01-desktop.log.1")->bytes == body);
  const std::string manifest = find(members, "logs/collection-manifest.txt")->bytes;
  EXPECT_NE(manifest.find("COLLECTED bytes=2097136 truncated=true desktop.log -> logs/00-desktop.log"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("COLLECTED bytes=2097152 truncated=false desktop.log.1 -> logs/01-desktop.log.1"),
            std::string::npos);
}

TEST_F(SupportBundle, LogsPastTheTotalBudgetAreSkipped) {
  const std::string body = plain_log(kSupportLogFileLimit);
  for (const char* name : {"helper.log", "helper.log.1", "helper.log.2", "helper.log.3"})
    write(helper_dir_ / name, body);
  for (const char* name : {"desktop.log", "desktop.log.1", "desktop.log.2", "desktop.log.3"})
    write(data_dir_ / name, body);
  write(data_dir_ / "failure-history.log", "late\r\n");
  write(data_dir_ / "last-unclean-session.log", "late\r\n");
  const fs::path archive = build();
  expect_unzip_accepts(archive);
  const auto members = read_archive(archive);
  EXPECT_EQ(members.size(), 4u + 8u + 1u);
  const std::string manifest = members.back().bytes;
  EXPECT_NE(manifest.find("\r\nSKIPPED budget-exhausted failure-history.log\r\nSKIPPED budget-exhausted "
                          "last-unclean-session.log"),
            std::string::npos)
      << manifest;
}

TEST_F(SupportBundle, DownloadsIsPreferredAndTheTemporaryFolderIsTheFallback) {
  env_.set("USERPROFILE", platform::user_profile_dir().string());
  // No Downloads folder yet: the temporary folder, which is also the fallback.
  fs::path preferred = preferred_export_path();
  EXPECT_EQ(preferred.parent_path(), platform::temp_dir());
  EXPECT_EQ(fallback_export_path(preferred), preferred);
  ASSERT_TRUE(platform::create_dir_all(platform::user_profile_dir() / "Downloads").ok());
  preferred = preferred_export_path();
  EXPECT_EQ(preferred.parent_path(), platform::user_profile_dir() / "Downloads");
  const std::string name = preferred.filename().string();
  EXPECT_EQ(name.rfind("Corvane-Zuro-Diagnostics-", 0), 0u);
  EXPECT_EQ(name.size(), std::string("Corvane-Zuro-Diagnostics-20260101-120000-123-abcdef12.zip").size());
  // A target that exists makes a second, complete archive in the temporary folder.
  write(preferred, "taken");
  const fs::path fallback = fallback_export_path(preferred);
  EXPECT_EQ(fallback.parent_path(), platform::temp_dir());
  auto written = write_support_bundle(preferred, fallback, "{}", "{}", "");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, fallback);
  expect_unzip_accepts(fallback);
  env_.set("USERPROFILE", "\\\\server\\share\\user");
  EXPECT_EQ(preferred_export_path().parent_path(), platform::temp_dir());
}

class SupportExport : public SupportBundle {
 protected:
  SupportExport() {
    env_.set("USERPROFILE", platform::user_profile_dir().string());
    EXPECT_TRUE(platform::create_dir_all(platform::user_profile_dir() / "Downloads").ok());
    testing::use_test_diagnostics_settings(helper_timings_);
    state_ = make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                            make_settings_cell(AppSettings{"https://p.example", "corp.invalid"}), nullptr,
                            nullptr);
    EXPECT_TRUE(
        tools_->script("powershell.exe", {}, FakeToolAnswer{.stdout_text = "section output\r\n"}).ok());
    EXPECT_TRUE(
        tools_
            ->script("tasklist.exe", {}, FakeToolAnswer{.stdout_text = "\"a.exe\",\"1\"\r\n", .delay = 500ms})
            .ok());
  }
  ~SupportExport() override { set_diagnostics_settings_for_testing(std::nullopt); }

  EventSink sink() {
    return [this](std::string_view event, const OrderedJson& payload) -> Status {
      std::lock_guard lock(events_mutex_);
      events_.emplace_back(std::string(event), payload);
      return Status{};
    };
  }

#ifdef _WIN32
  // A registry of the test's own: the machine's holds a machine GUID, the simulated machine none.
  platform::testing::ScopedRegistry registry_;
#endif
  std::optional<ScopedHelperClientTimings> helper_timings_;
  std::shared_ptr<AppState> state_;
  std::mutex events_mutex_;
  std::vector<std::pair<std::string, OrderedJson>> events_;
};

TEST_F(SupportExport, ASecondExportIsRefusedAndTheFirstAnnouncesItsArchive) {
  auto first = testing::start_on(runtime_,
                                 export_support_bundle(state_, "1-1", std::string("connect failed"), sink()));
  std::this_thread::sleep_for(100ms);
  auto second = runtime_.run(export_support_bundle(state_, "1-2", std::nullopt, sink()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "SUPPORT_EXPORT_IN_PROGRESS");
  auto saved = first.get();
  ASSERT_TRUE(saved) << saved.error().message();
  const fs::path path = saved->get<std::string>();
  EXPECT_EQ(path.parent_path(), platform::user_profile_dir() / "Downloads");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "support-export://completed");
  EXPECT_EQ(to_compact_json(events_[0].second),
            to_compact_json(OrderedJson{{"request_id", "1-1"}, {"path", path.string()}, {"error", nullptr}}));
  expect_unzip_accepts(path);
  const auto members = read_archive(path);
  const std::string windows = find(members, "windows-network.txt")->bytes;
  EXPECT_EQ(windows.rfind("COLLECTED_AT=", 0), 0u);
  std::size_t at = 0;
  for (const char* title :
       {"WINDOWS", "HELPER SERVICE AND UPDATE STATE", "NRPT", "IP CONFIGURATION AND ROUTES", "SYSTEM PROXY",
        "ZITI PROCESSES AND LLM PORT", "SANGFOR DRIVERS", "DNS PROBES", "TCP PROBES", "WINDOWS TIME"}) {
    at = windows.find("\r\n--- " + std::string(title) + " ---\r\nsection output", at);
    EXPECT_NE(at, std::string::npos) << title;
  }
  const auto report = OrderedJson::parse(find(members, "diagnostic-report.json")->bytes);
  EXPECT_EQ(report["failure"], "connect failed");
  const auto metadata = OrderedJson::parse(find(members, "support-metadata.json")->bytes);
  EXPECT_EQ(to_compact_json(metadata["app_version"]), "\"1.0.28\"");
  EXPECT_TRUE(metadata["device_short_id"].is_null());  // no machine GUID on this machine
  bool dns_section_uses_the_setting = false;
  const auto powershell_calls = tools_->calls_of("powershell.exe").value();
  for (const auto& call : powershell_calls) {
    if (call.args.back().find("'SYSTEM RESOLVER'; Resolve-DnsName 'app-store-api.corp.invalid'") !=
        std::string::npos)
      dns_section_uses_the_setting = true;
  }
  EXPECT_TRUE(dns_section_uses_the_setting);
}

// The corpus of tests/fixtures/planted_secrets.txt (its header says how it is written).
struct PlantedCorpus {
  std::string text;                   // every planted line, joined with CR LF
  std::vector<std::string> needles;   // what must not reach the archive
  std::vector<std::string> kept;      // lines that must arrive unchanged
  std::vector<std::string> masked;    // lines with personal data, as they must arrive
  std::vector<std::string> replaced;  // lines whose secrets are replaced in place, as they must arrive
};

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

PlantedCorpus read_planted_corpus() {
  PlantedCorpus corpus;
  std::ifstream in(std::string(CORVANE_DIAGNOSTICS_FIXTURES) + "/planted_secrets.txt");
  EXPECT_TRUE(in) << "planted_secrets.txt";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    const std::vector<std::string> fields = split_tabs(line);
    std::string planted;
    if (fields.size() == 3 && fields[0] == "secret") {
      corpus.needles.push_back(fields[1]);
      planted = fields[2];
    } else if (fields.size() == 3 && fields[0] == "personal") {
      corpus.needles.push_back(fields[1]);
      std::string masked = fields[2];
      const bool address =
          fields[1].find('@') != std::string::npos || fields[1].find("%40") != std::string::npos;
      const std::string_view placeholder = address ? kEmailPlaceholder : kAccountPlaceholder;
      masked.replace(masked.find(fields[1]), fields[1].size(), placeholder);
      corpus.masked.push_back(std::move(masked));
      planted = fields[2];
    } else if (fields.size() == 4 && fields[0] == "evidence") {
      corpus.needles.push_back(fields[1]);
      corpus.replaced.push_back(fields[3]);
      planted = fields[2];
    } else if (fields.size() == 2 && fields[0] == "keep") {
      corpus.kept.push_back(fields[1]);
      planted = fields[1];
    } else {
      ADD_FAILURE() << "malformed corpus line: " << line;
      continue;
    }
    corpus.text += planted + "\r\n";
  }
  return corpus;
}

// The text as it stands inside a JSON string.
std::string json_escaped(const std::string& text) {
  const std::string quoted = OrderedJson(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

#ifndef _WIN32
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
#endif

TEST_F(SupportExport, PlantedSecretsNeverReachTheUnpackedArchive) {
#if !defined(CORVANE_UNZIP) && !defined(_WIN32)
  GTEST_SKIP() << "unzip is not installed (scripts/bootstrap installs it)";
#else
  const PlantedCorpus corpus = read_planted_corpus();
  ASSERT_FALSE(corpus.needles.empty());
  // Every file kind the bundle takes: the helper's, the client's and the tunnel program's logs,
  // and the diagnosis report (the collectors' output, one report line per output line, and the
  // failure text); the Windows report gets the same output.
  write(helper_dir_ / "helper.log", corpus.text);
  write(data_dir_ / "desktop.log", corpus.text);
  write(helper_dir_ / "bin" / "logs" / "service" / "ziti-tunneler.log", corpus.text);
  ASSERT_TRUE(tools_->script("powershell.exe", {}, FakeToolAnswer{.stdout_text = corpus.text}).ok());
  const std::string failure_secret = "Pl4ntedFailure99";
  auto saved = runtime_.run(export_support_bundle(
      state_, "1-1", std::string("connect failed: Authorization: Bearer ") + failure_secret, sink()));
  ASSERT_TRUE(saved) << saved.error().message();

  std::map<std::string, std::string> members;
#ifdef _WIN32
  // Read here with libzip; the host's unzip must unpack exactly these (hand_to_host_unzip).
  for (auto& member : read_archive(saved->get<std::string>())) members[member.name] = std::move(member.bytes);
  hand_to_host_unzip(saved->get<std::string>(), &members);
#else
  platform::testing::TempFolder unpacked;
  const auto unzip = platform::testing::run_program(
      CORVANE_UNZIP, {"-q", "-o", saved->get<std::string>(), "-d", unpacked.path().string()});
  ASSERT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked.path())) {
    if (entry.is_regular_file())
      members[fs::relative(entry.path(), unpacked.path()).generic_string()] = read_all(entry.path());
  }
#endif
  ASSERT_EQ(members.size(), 8u);  // 4 fixed members, 3 logs, the manifest

  std::vector<std::string> needles = corpus.needles;
  needles.push_back(failure_secret);
  for (const auto& [name, bytes] : members) {
    for (const std::string& needle : needles) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << name << " holds " << needle;
    }
  }
  const auto member_ending = [&](std::string_view suffix) -> const std::string& {
    for (const auto& [name, bytes] : members) {
      if (name.ends_with(suffix)) return bytes;
    }
    ADD_FAILURE() << "no member " << suffix;
    static const std::string none;
    return none;
  };
  for (const std::string_view kind :
       {"-helper.log", "-desktop.log", "-ziti-tunneler.log", "windows-network.txt"}) {
    const std::string& bytes = member_ending(kind);
    const std::vector<std::string_view> lines = split_support_lines(bytes);
    const auto has_line = [&lines](const std::string& line) {
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const std::string& line : corpus.kept) EXPECT_TRUE(has_line(line)) << kind << ": " << line;
    for (const std::string& line : corpus.masked) EXPECT_TRUE(has_line(line)) << kind << ": " << line;
    for (const std::string& line : corpus.replaced) EXPECT_TRUE(has_line(line)) << kind << ": " << line;
  }
  const std::string& report = member_ending("diagnostic-report.json");
  // Lines that go as a whole keep the report JSON that a reader can parse.
  EXPECT_TRUE(OrderedJson::accept(report)) << report;
  for (const std::string& line : corpus.kept) {
    EXPECT_NE(report.find("\"" + json_escaped(line) + "\""), std::string::npos) << "report: " << line;
  }
  for (const std::string& line : corpus.masked) {
    EXPECT_NE(report.find("\"" + json_escaped(line) + "\""), std::string::npos) << "report: " << line;
  }
  for (const std::string& line : corpus.replaced) {
    EXPECT_NE(report.find("\"" + json_escaped(line) + "\""), std::string::npos) << "report: " << line;
  }
#endif
}

}  // namespace
}  // namespace corvane::client
