// The failure history file and the commands that write it and read diagnoses.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "app/app_state.h"
#include "diagnostics/diagnostics_commands.h"
#include "diagnostics/failure_history.h"
#include "diagnostics/network_evidence.h"
#include "diagnostics_test_support.h"
#include "files/app_data_dir.h"
#include "helper_client/helper_client_timings.h"
#include "platform/file_faults.h"
#include "platform/testing/eventually.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;

// Drives the history functions directly and the registered commands through `call`, on the private
// machine of the base class. Each test builds a new fixture, so its history file starts out
// absent.
class FailureHistory : public testing::MachineTest {
 protected:
  FailureHistory() {
    EXPECT_TRUE(register_diagnostics_commands(registry_).ok());
    state_ = make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                            make_settings_cell(AppSettings{"https://p.example", ""}), nullptr, nullptr);
  }
  // These three overrides outlive a fixture unless they are cleared, so they are reset here even
  // for tests that never set them. Otherwise a shortened wait or a fake writer would reach the
  // next test in the same process.
  ~FailureHistory() override {
    set_failure_record_timings_for_testing(std::nullopt);
    set_failure_record_writer_for_testing(nullptr);
    set_diagnostics_settings_for_testing(std::nullopt);
  }
  // A file that is missing or can't be read gives the empty text, so a check that something is
  // absent also holds when nothing was written. The bound of 16 MiB is far above the 512 KiB at
  // which the file rotates.
  std::string history() {
    return platform::read_file_bounded(app_data_dir_or_temp() / "failure-history.log", 1 << 24).value_or("");
  }
  // Takes a command through lookup, argument decoding and its coroutine body, and blocks until the
  // body ends. Decoding errors come back the same way as errors of the command itself, which is
  // how the missing "detail" key is checked below.
  Result<OrderedJson> call(std::string_view name, OrderedJson payload) {
    const RegisteredCommand* command = registry_.find(name);
    if (command == nullptr) return Error("not registered");
    auto args = decode_command_args(*command->spec, CommandPayload(std::move(payload)), command->records);
    if (!args) return args.error();
    CommandContext context;
    context.state = state_;
    return runtime_.run(command->task_body(context, *args));
  }

  CommandRegistry registry_;
  std::shared_ptr<AppState> state_;
};

TEST_F(FailureHistory, ClientFailureEntriesAreCleanedCutAndRedacted) {
  // "/", ":" and "." are dropped from the category, which leaves "uiconnect1x". The final line
  // feed of the message adds no empty line to the entry.
  ASSERT_TRUE(append_failure_history("ui/connect:1.x", "first line\nAuthorization: Bearer abc\nlast\n").ok());
  ASSERT_TRUE(append_failure_history("%%%", std::string(10000, 'm')).ok());
  ASSERT_TRUE(append_failure_history(std::string(100, 'c'), "x").ok());
  const std::string text = history();
  // The fraction of the time may be absent or have 3, 6 or 9 digits. The app version is spelled
  // out, so this pattern has to change along with it.
  const std::regex head(
      "===== CLIENT_FAILURE "
      "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?\\+00:00 "
      "version=1\\.0\\.28 platform=windows category=uiconnect1x =====\r\n");
  EXPECT_TRUE(std::regex_search(text, head)) << text.substr(0, 200);
  // The trailing "=====" belongs to the next entry, which shows that exactly one blank line
  // separates two entries.
  EXPECT_NE(text.find(" =====\r\nfirst line\r\nAuthorization: [REDACTED]\r\nlast\r\n\r\n====="),
            std::string::npos);
  // The marker counts towards the limit: 8192 - 56 leaves 8136 bytes of the message. The marker's
  // own line end closes the last line, so just one blank line follows it.
  EXPECT_NE(text.find("category=client =====\r\n" + std::string(8192 - 56, 'm') +
                      "\r\n[TRUNCATED: diagnostic snapshot exceeded size limit]\r\n\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("category=" + std::string(64, 'c') + " =====\r\nx\r\n\r\n"), std::string::npos);
}

TEST_F(FailureHistory, HistoryRotatesAtItsLimit) {
  const auto path = app_data_dir_or_temp() / "failure-history.log";
  ASSERT_TRUE(platform::create_dir_all(path.parent_path()).ok());
  // 524000 bytes leave 288 below the limit of 524288, so an entry with a message of 1000 bytes
  // can't fit and forces the rotation.
  ASSERT_TRUE(platform::write_file(path, std::string(524000, 'o')).ok());
  ASSERT_TRUE(append_failure_history("c", std::string(1000, 'n')).ok());
  // The old content moves to ".1" with its size unchanged, and the new entry starts the fresh file
  // instead of being split across both.
  EXPECT_EQ(platform::file_metadata(path.string() + ".1").value().size, 524000u);
  EXPECT_EQ(history().rfind("===== CLIENT_FAILURE ", 0), 0u);
}

TEST_F(FailureHistory, WriteFailuresAreReportedByStage) {
  struct Case {
    platform::FileOp op;
    std::string prefix;
  };
  for (const Case& c : {Case{platform::FileOp::open, "无法打开故障历史："},
                        Case{platform::FileOp::write, "无法写入故障历史："},
                        Case{platform::FileOp::flush, "无法持久化故障历史："}}) {
    // The fault lasts for one pass of the loop, so each stage fails alone and the stages before it
    // succeed.
    platform::ScopedFileFault fault({.op = c.op, .path_contains = "failure-history.log", .os_code = 5});
    auto written = append_failure_history("c", "m");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message().rfind(c.prefix, 0), 0u) << written.error().message();
  }
  // A snapshot whose write fails still ends its pending count.
  {
    platform::ScopedFileFault fault(
        {.op = platform::FileOp::open, .path_contains = "failure-history.log", .os_code = 5});
    // The request returns nothing, so a failed write shows only in the pending count. If that
    // count stayed up, the wait below would run to its limit and return false.
    request_failure_snapshot(NetworkDiagnosticsReport{});
    EXPECT_TRUE(wait_pending_failure_snapshots(platform::testing::kEventWait));
  }
  // The space after "=====" matters: client entries read "===== CLIENT_FAILURE" and don't match,
  // even if the flush case left one in the file.
  EXPECT_EQ(history().find("===== FAILURE "), std::string::npos);
}

TEST_F(FailureHistory, SnapshotsAreWrittenInTheBackgroundAndAwaited) {
  NetworkDiagnosticsReport report;
  report.platform = "windows";
  report.summary = "s";
  report.technical_details = {"Ziti last_error=refresh_token=abc"};
  request_failure_snapshot(report);
  // The write runs in the background, so the history may be read only after this wait.
  EXPECT_TRUE(wait_pending_failure_snapshots(platform::testing::kEventWait));
  const std::string text = history();
  EXPECT_NE(
      text.find(" platform=windows =====\r\n{\r\n  \"platform\": \"windows\",\r\n  \"summary\": \"s\","),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("refresh_token=abc"), std::string::npos);
  // Only the value after "refresh_token=" is replaced; the text before it on the same JSON line
  // stays readable.
  EXPECT_NE(text.find("Ziti last_error=refresh_token=[REDACTED]"), std::string::npos) << text;
}

TEST_F(FailureHistory, RecordClientFailureWritesOneAtATimeAndAnswersWithinItsLimit) {
  // Waits that a loaded machine never runs out, where a write is to end in its time.
  const FailureRecordTimings patient{platform::testing::kEventWait, platform::testing::kEventWait};
  // The first duration limits the wait for the queue, the second the wait for the write itself.
  set_failure_record_timings_for_testing(patient);
  auto recorded = call("record_client_failure", {{"category", "ui"}, {"detail", "boom"}});
  ASSERT_TRUE(recorded) << recorded.error().message();
  EXPECT_EQ(*recorded, OrderedJson(nullptr));
  EXPECT_NE(history().find("category=ui =====\r\nboom\r\n"), std::string::npos);
  EXPECT_NE(call("record_client_failure", {{"category", "ui"}})
                .error()
                .message()
                .find("missing required key detail"),
            std::string::npos);

  // A write that outlasts its wait: the caller is told, and later callers find the queue busy
  // until the write ends.
  set_failure_record_timings_for_testing(FailureRecordTimings{platform::testing::kEventWait, 200ms});
  std::atomic<bool> release{false};
  // The writer holds `release` by reference and runs on after its caller has been answered, so the
  // flag must live until the last write has ended.
  set_failure_record_writer_for_testing([&release](std::string_view, std::string_view) -> Status {
    while (!release.load()) std::this_thread::sleep_for(5ms);
    return Error("无法写入故障历史：disk full");
  });
  EXPECT_EQ(call("record_client_failure", {{"category", "a"}, {"detail", "b"}}).error().message(),
            "故障记录写入超过 200ms，后台写入状态暂不确定");
  // The blocked write still holds the queue, so this call gives up after 50 ms without reaching
  // the writer, and the answer is the busy text instead of the time-out text.
  set_failure_record_timings_for_testing(FailureRecordTimings{50ms, 200ms});
  EXPECT_EQ(call("record_client_failure", {{"category", "a"}, {"detail", "b"}}).error().message(),
            "故障记录仍在处理中，请稍后重试");
  release = true;
  // Once the late write has ended, the next call gets its turn again: a call that may wait for
  // the queue gets it and writes.
  set_failure_record_timings_for_testing(patient);
  // Getting the writer's own error proves that this call had its turn. The flag is already set, so
  // its write returns at once.
  auto answer = call("record_client_failure", {{"category", "a"}, {"detail", "b"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "无法写入故障历史：disk full");
}

TEST_F(FailureHistory, DiagnosisAnswersTheReportAndLeavesASnapshot) {
  // Declared in the test body so that the shortened helper timings last until the diagnosis has
  // ended.
  std::optional<ScopedHelperClientTimings> helper_timings;
  testing::use_test_diagnostics_settings(helper_timings);
  // Both tools answer with an empty result, so the collectors have no details to report and
  // `route_detail` is null below.
  ASSERT_TRUE(tools_->script("powershell.exe", {}, testkit::FakeToolAnswer{}).ok());
  ASSERT_TRUE(tools_->script("tasklist.exe", {}, testkit::FakeToolAnswer{}).ok());
  auto report = call("diagnose_connection_failure", OrderedJson::object());
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ((*report)["failure"], "");
  EXPECT_TRUE((*report)["route_detail"].is_null());
  EXPECT_EQ((*report)["findings"][0]["code"], "ZITI_STATUS_INCOMPLETE");
  std::vector<std::string> keys;
  for (const auto& item : report->items()) keys.push_back(item.key());
  // Compares the order of the keys as well as their names, so moving a field in the report breaks
  // this check.
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "summary", "failure", "detected_vpns", "public_dns",
                                            "managed_dns", "route_detail", "technical_details", "findings"}));
  EXPECT_TRUE(wait_pending_failure_snapshots(platform::testing::kEventWait));
  EXPECT_NE(history().find("===== FAILURE "), std::string::npos);
}

}  // namespace
}  // namespace corvane::client
