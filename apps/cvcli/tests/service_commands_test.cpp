// `cvcli ocr`, `asr`, `capabilities` and `doctor` run as the real program against the fake OCR
// and speech gateways (with their upload fakes) and the fake link broker for service tokens, on a
// simulated machine of its own per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/json.h"
#include "base/rfc3339.h"
#include "cvcli_process.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_broker.h"
#include "testkit/fake_gateways.h"
#include "testkit/independent_decryption.h"
#include "uploader/crypto_labels.h"

namespace corvane::cvcli {
namespace {

using testing::Env;
using testing::ProcessRun;
using testing::read_text;

// `text` as a pattern that matches exactly it (paths carry backslashes and dots on Windows).
std::string regex_literal(const std::string& text) {
  // Built once and reused. The class lists the pattern characters, and `\$&` puts a backslash
  // before whichever one matched: `C:\a.json` becomes `C:\\a\.json`.
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Only the first occurrence changes, and a text without `from` comes back as it was. The strings
// passed in by write_config therefore have to match the example config character by character, or
// its setting stays in force.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The test scripts the fakes before a run and reads what they recorded after it. The environment
// is what ties the child process to them: base_env_ carries the gateway addresses, the broker's
// endpoint and capability, and the profile folders, so a new fake has to be announced there as
// well.
class ServiceCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the broker's answers use the gateways' tokens, and base_env_ needs the
  // addresses of all three, so it is filled after they exist.
  void SetUp() override {
    ocr_ = testkit::FakeOcrGateway::start();
    // The last two texts here come back in the assertions: "asr-task-1" is the task id every
    // speech submission gets, and "uploads/2026/audio.bin" the object key shown in the submit
    // answer.
    asr_ = testkit::FakeAsrGateway::start(testkit::FakeGatewayOptions{
        "asr-gateway-token", "asr-task-1", "uploads/2026/audio.bin", std::nullopt});
    // A fatal failure in SetUp keeps the test body from running, so the tests can use both
    // pointers without checking them again.
    ASSERT_TRUE(ocr_ && asr_);
    broker_ = std::make_unique<testkit::FakeBroker>(R"(\\.\pipe\corvane-link-cvcli-gw)");
    // Tokens are read when a request arrives, not when the handler is installed. Each answer
    // echoes the requested audience and expires ten minutes after the request; a service other
    // than "asr", or none at all, gets the OCR token.
    broker_->respond([this](const testkit::FakeBrokerRequest& r) {
      const std::string audience = r.json.value("audience", std::string());
      const std::string token =
          r.json.value("service", std::string()) == "asr" ? asr_->access_token() : ocr_->access_token();
      return testkit::FakeBrokerAnswer::token(
          r, audience, token, UtcInstant::from(std::chrono::system_clock::now() + std::chrono::minutes(10)));
    });
    // The profile lies inside the temporary folder, so settings of the real user cannot leak into
    // a run. These are only paths at this point; write_config creates the Roaming part when a test
    // needs it.
    const auto profile = folder_.path() / "Users" / "tester";
    // The ASR address gets a trailing slash and the OCR address none, so both spellings are
    // covered; the request targets expected below have a single slash either way. The object store
    // entry points at the OCR gateway's store, which is why speech uploads pass asr_cos().
    base_env_ = {{"USERNAME", "tester"},
                 {"USERPROFILE", profile.string()},
                 {"APPDATA", (profile / "AppData" / "Roaming").string()},
                 {"LOCALAPPDATA", (profile / "AppData" / "Local").string()},
                 {"CORVANE_PIPE_NAMESPACE", namespace_.name()},
                 {"CVCLI_AUTH_PROVIDER", "link"},
                 {"CVCLI_LINK_BROKER_ENDPOINT", broker_->endpoint()},
                 {"CVCLI_LINK_BROKER_CAPABILITY", testkit::test_capability('s')},
                 {"CVCLI_OCR_BASE_URL", ocr_->base_url()},
                 {"CVCLI_ASR_BASE_URL", asr_->base_url() + "/"},
                 {"CORVANE_TEST_COS_ENDPOINT", "http://localhost:" + std::to_string(ocr_->cos().port())}};
    work_ = folder_.path() / "work";
    ASSERT_TRUE(platform::create_dir_all(work_));
  }

  // Runs the program with base_env_ plus `extra` and hands back its exit code and both output
  // texts. Environment changes hold for that one run, since base_env_ itself is left alone.
  ProcessRun cvcli(const std::vector<std::string>& args, const Env& extra = {}) const {
    Env env;  // `extra` replaces base entries of the same name
    for (const auto& entry : base_env_) {
      // Names are compared exactly, case included. With asr_cos(), for example, the base
      // CORVANE_TEST_COS_ENDPOINT is dropped and the one for the speech store is added below, so
      // the child gets the name once.
      const bool replaced =
          std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == entry.first; });
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return testing::run_program(CVCLI_BINARY, args, folder_.path(), env);
  }
  // There is one object store variable for both services, while each fake gateway has a store of
  // its own. Any speech command that uploads needs this override; status, result and cancel do not
  // upload and run without it.
  Env asr_cos() const {
    return {{"CORVANE_TEST_COS_ENDPOINT", "http://localhost:" + std::to_string(asr_->cos().port())}};
  }

  // config.toml with the example's values and these OCR wait settings.
  void write_config(int poll_interval, int task_timeout) {
    // The example file supplies all other settings, so a change to its two wait settings has to be
    // followed in the search strings below.
    std::string text = read_text(CVCLI_EXAMPLE_CONFIG);
    text = replaced(text, "poll_interval_seconds = 2",
                    "poll_interval_seconds = " + std::to_string(poll_interval));
    text = replaced(text, "task_timeout_seconds = 600",
                    "task_timeout_seconds = " + std::to_string(task_timeout));
    // This is the APPDATA folder of base_env_ plus CVCLI. The file affects only runs started after
    // it is written, and tests that never call write_config run without one. The ASSERT macros
    // leave just this helper when they fail, and the calling test goes on.
    const auto dir = folder_.path() / "Users/tester/AppData/Roaming/CVCLI";
    ASSERT_TRUE(platform::create_dir_all(dir));
    ASSERT_TRUE(platform::write_file(dir / "config.toml", text));
  }
  std::string input(const std::string& name, const std::string& content) const {
    const auto path = work_ / platform::utf8_path(name);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and this function has to
    // return the path.
    EXPECT_TRUE(platform::write_file(path, content));
    return platform::path_text(path);
  }

  // Members are destroyed in reverse order: the broker goes before the gateways its handler reads
  // through `this`, and the folder goes after everything that may still use it. Keep that order
  // when adding a member.
  platform::testing::TempFolder folder_;
  platform::testing::ScopedObjectNamespace namespace_;
  std::unique_ptr<testkit::FakeOcrGateway> ocr_;
  std::unique_ptr<testkit::FakeAsrGateway> asr_;
  std::unique_ptr<testkit::FakeBroker> broker_;
  Env base_env_;
  std::filesystem::path work_;
};

TEST_F(ServiceCommandsTest, OcrRunUploadsSubmitsPollsAndPrintsTheEnvelope) {
  write_config(1, 600);
  // Each status request takes the next state, so three states mean three requests with two pauses
  // between them. Neither "queued" nor "RUNNING" ends the wait.
  ocr_->script_states({"queued", "RUNNING", "success"});
  ocr_->set_result(R"({"pages":2,"artifacts":[{"name":"out/mineru.md","media_type":"text/markdown"}]})");
  const std::string doc = input("doc.pdf", std::string(200000, 'd'));
  // The measured time also holds the start of the process, the upload and the result request. It
  // can therefore prove only a lower bound, never that the pauses were not longer.
  const auto started = std::chrono::steady_clock::now();
  const ProcessRun run = cvcli({"ocr", "run", doc});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // The streamed message is evaluated only when the expectation fails, so refusals()[0] is never
  // read from an empty list. The same holds wherever this form is used below.
  EXPECT_TRUE(ocr_->refusals().empty()) << ocr_->refusals()[0];
  const auto statuses = ocr_->http().requests("GET", "/v1/jobs/task-0001");
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_GE(took, std::chrono::seconds(2));  // two pauses of poll_interval_seconds
  // Every poll and the result request carry the submission's request id.
  const std::string request_id = std::string(*ocr_->submits().at(0).header("X-CV-Request-Id"));
  for (const auto& r : statuses) EXPECT_EQ(r.header("X-CV-Request-Id"), request_id);

  const Json envelope = Json::parse(run.out);
  EXPECT_EQ(envelope["success"], true);
  EXPECT_EQ(envelope["request_id"], request_id);
  EXPECT_EQ(envelope["task_id"], "task-0001");
  EXPECT_EQ(envelope["source_file"], "doc.pdf");
  EXPECT_EQ(envelope["result"]["pages"], 2);
  // Parsed JSON says nothing about key order or indentation, so the raw text is checked at both
  // ends. The envelope keeps an order of its own, with `success` first and `error` last, unlike
  // the submit and result answers, whose keys are sorted.
  EXPECT_TRUE(run.out.starts_with("{\n  \"success\": true,\n  \"request_id\": \"req_")) << run.out;
  EXPECT_TRUE(run.out.ends_with("\"warnings\": [],\n  \"error\": null\n}\n")) << run.out;
}

// All three OCR runs write to the same report path, so each read also shows that the newest run
// replaced what the one before had left there.
TEST_F(ServiceCommandsTest, OcrRunWritesTheMarkdownResultOrTheFailureReport) {
  // An interval of 0 takes the pauses out of the polling, and the test spends no time waiting.
  write_config(0, 600);
  ocr_->script_states({"success"});
  // Two markdown artifacts are offered, with `out/mineru.md` second. Only that one gets content,
  // so the report can match only if it is picked by name and not by position.
  ocr_->set_result(R"({"artifacts":[{"name":"out/full.md"},{"name":"out/mineru.md"}]})");
  ocr_->set_artifact("out/mineru.md", "# 识别结果\n正文");
  const std::string doc = input("doc.pdf", "pdf bytes");
  const std::string report = platform::path_text(work_ / "report.md");
  const ProcessRun ok = cvcli({"ocr", "run", doc, "--output", report, "--format", "markdown"});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_EQ(read_text(report), "# 识别结果\n正文");
  // regex_match has to cover the whole text, so an extra or missing line fails too. Only the
  // request id and the elapsed time are left open; the report path goes through regex_literal
  // because its backslashes and dots would act as pattern characters.
  EXPECT_TRUE(std::regex_match(
      ok.out,
      std::regex("OCR 任务已完成。\n\n输入文件：doc\\.pdf\n输出文件：" + regex_literal(report) +
                 "\n任务编号：task-0001\n请求编号：req_[0-9a-f]{32}\n耗时：[0-9]+\\.[0-9]s\n状态：成功\n")))
      << ok.out;

  // The task fails: the report holds the failure, the exit code is the task error's.
  ocr_->script_status_bodies({R"({"status":"failed","detail":"页面损坏"})"});
  // The gateway's `detail` text becomes the message on stderr and the reason in the report, while
  // stdout stays empty so that a script reading it sees no half result.
  const ProcessRun failed = cvcli({"ocr", "run", doc, "--output", report, "--format", "markdown"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(
      std::regex_match(failed.err, std::regex("错误：页面损坏\n建议：请查看 OCR 网关日志或联系服务管理员\n"
                                              "错误码：OCR_TASK_FAILED\n请求编号：req_[0-9a-f]{32}\n")))
      << failed.err;
  EXPECT_TRUE(std::regex_match(
      read_text(report), std::regex("# OCR 任务失败\n\n- 文件名：doc\\.pdf\n- 请求编号：req_[0-9a-f]{32}\n"
                                    "- 错误码：OCR_TASK_FAILED\n- 原因：页面损坏\n"
                                    "- 建议：请查看 OCR 网关日志或联系服务管理员\n")))
      << read_text(report);

  // A file of the wrong type: the file error's exit code, the report all the same, no request.
  const std::size_t before = ocr_->http().request_count();
  const ProcessRun wrong =
      cvcli({"ocr", "run", input("notes.txt", "x"), "--output", report, "--format", "markdown"});
  EXPECT_EQ(wrong.exit_code, 40);
  EXPECT_NE(read_text(report).find("- 错误码：FILE_UNSUPPORTED_TYPE\n"), std::string::npos);
  EXPECT_EQ(ocr_->http().request_count(), before);
  // The same run of asr leaves no file.
  const std::string transcript = platform::path_text(work_ / "t.json");
  EXPECT_EQ(cvcli({"asr", "run", input("notes.avi", "x"), "--output", transcript}).exit_code, 40);
  EXPECT_FALSE(platform::path_exists(transcript));
}

TEST_F(ServiceCommandsTest, OcrSubmitStatusAndResult) {
  const std::string doc = input("扫描.pdf", "pdf");
  const ProcessRun submit = cvcli({"ocr", "submit", doc});
  ASSERT_EQ(submit.exit_code, 0) << submit.err;
  const Json answer = Json::parse(submit.out);
  EXPECT_EQ(answer["status"], "submitted");
  EXPECT_EQ(answer["source_file"], "扫描.pdf");
  EXPECT_EQ(answer["next"]["status"], "cvcli ocr status task-0001");
  EXPECT_EQ(answer["upload"]["mode"], "encrypted_cos");
  // The submission's keys are sorted by name, which puts `elapsed_seconds` in front. Its value
  // differs between runs, so the text is compared only up to there.
  EXPECT_TRUE(submit.out.starts_with("{\n  \"elapsed_seconds\": ")) << submit.out;

  // One body for each of the two runs below. In the first, `status` is a number: it counts as
  // unknown, and the `state` beside it is not used instead. In the second `status` is absent, and
  // `state` supplies "done".
  ocr_->script_status_bodies({R"({"status":5,"state":"done"})", R"({"state":"done"})"});
  EXPECT_EQ(cvcli({"ocr", "status", "a/b"}).out, "任务编号：a/b\n状态：unknown\n");
  // The joined spelling `ocr-status` has to behave like `ocr status`; only the scripted body
  // differs between these two runs.
  EXPECT_EQ(cvcli({"ocr-status", "a/b"}).out, "任务编号：a/b\n状态：done\n");
  const auto polled = ocr_->http().requests();
  // The slash in the task id is sent as %2F, so it stays inside one path segment and cannot
  // address another resource. The printed text keeps the id as it was typed.
  EXPECT_EQ(polled.back().target, "/v1/jobs/a%2Fb");

  // The keys arrive as b, a and inside that d, c. The output has them sorted on both levels, which
  // makes it comparable as one fixed text.
  ocr_->set_result(R"({"b":1,"a":{"d":2,"c":3}})");
  const ProcessRun result = cvcli({"ocr", "result", "T1"});
  EXPECT_EQ(result.out,
            "{\n  \"error\": null,\n  \"format\": \"json\",\n  \"result\": {\n    \"a\": {\n      \"c\": "
            "3,\n      \"d\": 2\n"
            "    },\n    \"b\": 1\n  },\n  \"success\": true,\n  \"task_id\": \"T1\"\n}\n");
}

TEST_F(ServiceCommandsTest, AsrRunPrintsTheTranscriptInEachFormat) {
  // This single state has to answer the polls of all three runs below, since a fake goes on giving
  // its last scripted state.
  asr_->script_states({"completed"});
  // The first segment has its words in `text` and the second in `sentence`. Both spellings must
  // add a line to the transcript, in the order of the segments.
  asr_->set_result(R"({"result":{"segments":[{"text":"你好"},{"sentence":"世界"}]},"duration":1.5})");
  const std::string talk = input("talk.mp3", std::string(4096, 'a'));

  const ProcessRun text = cvcli({"asr", "run", talk, "--format", "text"}, asr_cos());
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, "你好\n世界\n");

  const ProcessRun markdown = cvcli({"asr", "run", talk, "--format", "markdown"}, asr_cos());
  ASSERT_EQ(markdown.exit_code, 0) << markdown.err;
  // back() is the newest submission, so the id has to be read after this run and before the next
  // one.
  const std::string id = std::string(*asr_->submits().back().header("X-CV-Request-Id"));
  // A transcript made of segments already ends in a line break, and the markdown form adds one
  // more, hence the two at the end. The result with a plain `text` in the next test ends in just
  // one.
  EXPECT_EQ(markdown.out, "# ASR 识别结果\n\n- 文件名：talk.mp3\n- 任务编号：asr-task-1\n- 请求编号：" + id +
                              "\n- 状态：成功\n\n---\n\n## 转写正文\n\n你好\n世界\n\n");

  // The speaker count is given although speakers are switched off. The switch wins: the body
  // checked below carries 0, not 3, in both `num_speakers` and `speaker_count`.
  const ProcessRun json = cvcli({"asr", "run", talk, "--speaker", "false", "--num-speakers", "3"}, asr_cos());
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const std::string id2 = std::string(*asr_->submits().back().header("X-CV-Request-Id"));
  EXPECT_EQ(
      json.out,
      "{\n  \"error\": null,\n  \"format\": \"json\",\n  \"request_id\": \"" + id2 +
          "\",\n  \"result\": {\n    \"duration\": 1.5,\n    \"result\": {\n      \"segments\": [\n"
          "        {\n          \"text\": \"你好\"\n        },\n        {\n          \"sentence\": \"世界\"\n"
          "        }\n      ]\n    }\n  },\n  \"source_file\": \"talk.mp3\",\n  \"success\": true,\n"
          "  \"task_id\": \"asr-task-1\"\n}\n");
  // The body is compared as text up to the opening of `upload`, whose content changes from one
  // upload to the next. The part before it shows the sorted keys and the defaults sent for options
  // that were not given.
  const std::string body = asr_->submits().back().body;
  EXPECT_TRUE(body.starts_with(
      R"({"enable_lid":false,"hotwords":"","num_speakers":0,"speaker_backend":"campplus",)"
      R"("speaker_count":0,"speaker_enabled":false,"speaker_segment_source":"auto","upload":{)"))
      << body;
  EXPECT_EQ(asr_->submits().back().header("X-CV-Source"), "cli");
  EXPECT_TRUE(asr_->refusals().empty()) << asr_->refusals()[0];
}

TEST_F(ServiceCommandsTest, AsrStatusResultCancelAndFailures) {
  // Speech reads `status` alone and prints it in the gateway's own case. The second body has only
  // `state`, which gives unknown here, whereas the OCR command accepts it.
  asr_->script_status_bodies({R"({"status":"Running"})", R"({"state":"running"})"});
  EXPECT_EQ(cvcli({"asr", "status", "x?y"}).out, "任务编号：x?y\n状态：Running\n");
  EXPECT_EQ(cvcli({"asr", "status", "x?y"}).out, "任务编号：x?y\n状态：unknown\n");
  // An unescaped question mark would begin the query part of the address and cut the task id down
  // to `x`, so it has to go out as %3F.
  EXPECT_EQ(asr_->http().requests().back().target, "/api/v1/tasks/x%3Fy");

  asr_->set_result(R"({"text":"全文"})");
  const std::string out = (work_ / "t.md").string();
  const ProcessRun result = cvcli({"asr", "result", "t1", "-o", out, "--format", "markdown"});
  EXPECT_EQ(result.out, "ASR 结果已下载。\n\n任务编号：t1\n输出文件：" + out + "\n");
  // A result fetched by task id knows neither the input file nor the request id of the submission.
  // Their lines stay in the document with nothing after the colon.
  EXPECT_EQ(read_text(out),
            "# ASR 识别结果\n\n- 文件名：\n- 任务编号：t1\n- 请求编号：\n- 状态：成功\n\n---\n\n## "
            "转写正文\n\n全文\n");

  EXPECT_EQ(cvcli({"asr", "cancel", "t1"}).out, "ASR 任务已取消。\n\n任务编号：t1\n");
  // The refusal's body is expected word for word in the error message, after the status code and
  // its reason phrase. The request id is random, so it is checked only by its prefix.
  asr_->set_cancel_reply(testkit::FakeReply::json(409, R"({"detail":"already finished"})"));
  const ProcessRun refused = cvcli({"asr", "cancel", "t1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("错误：ASR 网关返回 409 Conflict: {\"detail\":\"already finished\"}\n"))
      << refused.err;
  EXPECT_NE(refused.err.find("错误码：ASR_CANCEL_FAILED\n请求编号：req_"), std::string::npos);

  // A speech task in "error" fails at once, without a request id.
  asr_->script_status_bodies({R"({"status":"error","error":{"reason":"bad audio"}})"});
  const ProcessRun failed = cvcli({"asr", "run", input("a.wav", "riff")}, asr_cos());
  EXPECT_EQ(failed.exit_code, 1);
  // The `error` value is an object and not a text, so its compact JSON becomes the message. The
  // comparison covers all of stderr, which also proves that no request id line follows the error
  // code.
  EXPECT_EQ(failed.err,
            "错误：{\"reason\":\"bad audio\"}\n建议：请检查音频格式或联系 ASR "
            "服务管理员\n错误码：ASR_TASK_FAILED\n");
}

TEST_F(ServiceCommandsTest, AsrSubmitAnswersWithTheSubmission) {
  const std::string talk = input("talk.mp3", std::string(4096, 'a'));
  // The bare flag is enough to turn `enable_lid` from the false seen in the previous test into
  // true.
  const ProcessRun submit = cvcli({"asr", "submit", talk, "--enable-lid"}, asr_cos());
  ASSERT_EQ(submit.exit_code, 0) << submit.err;
  EXPECT_TRUE(asr_->refusals().empty()) << asr_->refusals()[0];
  // Fatal on purpose: the back() calls below need a submission to exist, and exactly one shows
  // that the command did not send it twice.
  ASSERT_EQ(asr_->submits().size(), 1u);
  const std::string id = std::string(*asr_->submits().back().header("X-CV-Request-Id"));
  EXPECT_EQ(asr_->submits().back().header("X-CV-Source"), "cli");
  EXPECT_NE(asr_->submits().back().body.find(R"("enable_lid":true)"), std::string::npos);
  const Json answer = Json::parse(submit.out);
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["status"], "submitted");
  EXPECT_EQ(answer["request_id"], id);
  EXPECT_EQ(answer["task_id"], "asr-task-1");
  EXPECT_EQ(answer["source_file"], "talk.mp3");
  EXPECT_TRUE(answer["file_hash"].get<std::string>().starts_with("sha256:"));
  // The whole object is compared, so a further hint or a changed command fails here. Both commands
  // must name the task id the gateway gave out, ready to be run as they stand.
  EXPECT_EQ(answer["next"], Json::parse(R"({"result":"cvcli asr result asr-task-1 --output transcript.json",)"
                                        R"("status":"cvcli asr status asr-task-1"})"));
  EXPECT_EQ(answer["upload"]["object_key"], "uploads/2026/audio.bin");
  EXPECT_TRUE(submit.out.starts_with("{\n  \"elapsed_seconds\": ")) << submit.out;
}

// What cvcli stores in the object store decrypts apart from its own code, from the stored
// manifest and the gateway's wrapping key alone, to the file it was given (a name with blanks and
// Chinese characters, three parts), and b3sum agrees with the plaintext hash it reported.
TEST_F(ServiceCommandsTest, UploadedObjectsDecryptIndependentlyToTheInputFile) {
  // The size is 2 MiB + 512 KiB + 7 = 2621447 bytes. With the 1 MiB parts set below that makes two
  // full parts and a last one of 524295 bytes, so the short final part is covered as well.
  const std::string content = [] {
    std::string bytes(2 * 1024 * 1024 + 512 * 1024 + 7, '\0');
    // A fixed seed gives the same bytes on every run. Unsigned arithmetic wraps at 32 bits, and
    // the top byte is used because the low bits of such a generator repeat quickly. The first step
    // gives 5 * 1664525 + 1013904223 = 1022226848, whose top byte is 60.
    std::uint32_t seed = 5;
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
    return bytes;
  }();
  // The base class pointer lets both kinds of gateway go through one loop, and base_url_variable
  // names the setting that leads cvcli to this gateway instead of the fixture's.
  struct Case {
    const char* command;
    const char* file;
    std::unique_ptr<testkit::FakeGatewayBase> gateway;
    std::string base_url_variable;
  };
  testkit::FakeGatewayOptions ocr_options;
  ocr_options.part_size = 1024 * 1024;
  testkit::FakeGatewayOptions asr_options = ocr_options;
  // The fixture's broker still hands out the tokens of ocr_ and asr_. asr_ was started with a
  // token of its own, so the new speech gateway must be told to accept it; the OCR gateways are
  // both started without naming one.
  asr_options.access_token = asr_->access_token();
  // A blank and Chinese characters cannot stand in a URL as they are, so this key also tests how
  // the upload addresses the object.
  asr_options.object_key = "uploads/2026/语音 1.bin";
  Case cases[] = {
      {"ocr", "扫描 文档 (1).pdf", testkit::FakeOcrGateway::start(ocr_options), "CVCLI_OCR_BASE_URL"},
      {"asr", "会议 录音.mp3", testkit::FakeAsrGateway::start(asr_options), "CVCLI_ASR_BASE_URL"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(c.gateway);
    // Both overrides are needed: the base URL leads to this case's gateway, and the store variable
    // to the store whose contents are read back below.
    const ProcessRun submit =
        cvcli({c.command, "submit", input(c.file, content)},
              {{c.base_url_variable, c.gateway->base_url()},
               {"CORVANE_TEST_COS_ENDPOINT", "http://localhost:" + std::to_string(c.gateway->cos().port())}});
    ASSERT_EQ(submit.exit_code, 0) << submit.err;
    EXPECT_TRUE(c.gateway->refusals().empty()) << c.gateway->refusals()[0];
    const Json upload = Json::parse(submit.out)["upload"];
    EXPECT_EQ(upload["part_count"], 3);
    // The keys come from the program's own answer, so the lookup also proves that it reported
    // where the objects really are.
    const auto object = c.gateway->cos().object(upload["object_key"]);
    const auto manifest = c.gateway->cos().object(upload["manifest_key"]);
    ASSERT_TRUE(object && manifest) << submit.out;
    // The check answers with an empty text when all is well. Comparing it with "" instead of
    // testing a flag puts its explanation into the failure message.
    EXPECT_EQ(
        testkit::check_upload_independently(
            folder_.path() / "decrypt", c.command,
            {*object, *manifest, c.gateway->wrapping_key_hex(), std::string(uploader::kDataKeyWrapAadPrefix),
             std::string(uploader::kPartAadPrefix), content, upload["plaintext_hash"]}),
        "");
  }
}

TEST_F(ServiceCommandsTest, OutputFilesGetTheirNoticesAndWriteFailuresTheFileError) {
  write_config(0, 600);
  const std::string doc = input("doc.pdf", "pdf bytes");
  const std::string talk = input("talk.mp3", std::string(4096, 'a'));
  // Every successful run writes to this one path, so each read after a run also proves that the
  // earlier content was replaced.
  const std::string out = platform::path_text(work_ / "out.json");
  const auto matches = [](const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
  };
  const std::string request_id = "req_[0-9a-f]{32}";

  const ProcessRun ocr_submit = cvcli({"ocr", "submit", doc, "--output", out});
  ASSERT_EQ(ocr_submit.exit_code, 0) << ocr_submit.err;
  EXPECT_TRUE(matches(ocr_submit.out, "OCR 任务已提交。\n\n输出文件：" + regex_literal(out) +
                                          "\n任务编号：task-0001\n请求编号：" + request_id +
                                          "\n上传方式：端到端加密 COS\n"))
      << ocr_submit.out;
  EXPECT_EQ(Json::parse(read_text(out))["task_id"], "task-0001");

  ocr_->set_result(R"({"pages":1})");
  // Fetching a result prints no request id and no elapsed time, so its notice can be compared as
  // plain text.
  const ProcessRun ocr_result = cvcli({"ocr", "result", "T1", "--output", out});
  ASSERT_EQ(ocr_result.exit_code, 0) << ocr_result.err;
  EXPECT_EQ(ocr_result.out, "OCR 结果已下载。\n\n任务编号：T1\n输出文件：" + out + "\n");
  EXPECT_EQ(Json::parse(read_text(out))["result"]["pages"], 1);

  const ProcessRun asr_submit = cvcli({"asr", "submit", talk, "--output", out}, asr_cos());
  ASSERT_EQ(asr_submit.exit_code, 0) << asr_submit.err;
  EXPECT_TRUE(matches(asr_submit.out, "ASR 任务已提交。\n\n输出文件：" + regex_literal(out) +
                                          "\n任务编号：asr-task-1\n请求编号：" + request_id +
                                          "\n上传方式：端到端加密 COS\n"))
      << asr_submit.out;
  EXPECT_EQ(Json::parse(read_text(out))["task_id"], "asr-task-1");

  asr_->script_states({"completed"});
  asr_->set_result(R"({"text":"全文"})");
  const ProcessRun asr_run = cvcli({"asr", "run", talk, "--output", out, "--format", "text"}, asr_cos());
  ASSERT_EQ(asr_run.exit_code, 0) << asr_run.err;
  EXPECT_TRUE(matches(asr_run.out, "ASR 任务已完成。\n\n输入文件：talk\\.mp3\n输出文件：" +
                                       regex_literal(out) + "\n任务编号：asr-task-1\n请求编号：" +
                                       request_id + "\n耗时：[0-9]+\\.[0-9]s\n状态：成功\n"))
      << asr_run.out;
  // The file holds the transcript alone: no heading, and no line break added at the end.
  EXPECT_EQ(read_text(out), "全文");

  // An output file that cannot be written: the file error and its exit status, nothing printed.
  const std::string unwritable = platform::path_text(work_ / "no-such-folder" / "out.json");
  const ProcessRun failed = cvcli({"ocr", "result", "T1", "--output", unwritable});
  EXPECT_EQ(failed.exit_code, 40);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(
      matches(failed.err, "错误：写入输出文件失败：.+\n建议：请检查输出路径权限\n错误码：FILE_READ_FAILED\n"))
      << failed.err;
}

TEST_F(ServiceCommandsTest, CapabilitiesListing) {
  const ProcessRun text = cvcli({"capabilities"});
  // Without --all only implemented entries are listed. These four come first in the full listing
  // too, followed by one preview and two planned entries, which makes the seven counted further
  // down.
  EXPECT_EQ(text.out,
            "集团 AI 工具能力\n\n- auth [implemented]：共享登录、退出和用户身份\n- doctor "
            "[implemented]：共享及能力级诊断\n"
            "- ocr [implemented]：OCR、文档解析和 Markdown artifact 下载\n"
            "- asr [implemented]：语音识别、说话人分离和异步任务管理\n");
  const ProcessRun all = cvcli({"capabilities", "--all"});
  EXPECT_TRUE(all.out.ends_with(
      "- mcp [preview]：Corvane Zuro 托管的 OCR/ASR 非阻塞 MCP stdio 工具；待联合 E2E 后转为 implemented\n"
      "- knowledge [planned]：知识库检索、入库和索引\n- redact [planned]：文档和文本脱敏\n"))
      << all.out;
  const ProcessRun json = cvcli({"capabilities", "--json"});
  const Json document = Json::parse(json.out);
  ASSERT_EQ(document["capabilities"].size(), 4u);
  EXPECT_FALSE(document["capabilities"][0].contains("features"));
  EXPECT_TRUE(
      json.out.starts_with("{\n  \"capabilities\": [\n    {\n      \"commands\": [\n        \"auth login\","))
      << json.out;
  // The version is spelled out here and again in the doctor test, so a new release number has to
  // be changed in both places.
  EXPECT_TRUE(json.out.ends_with("  ],\n  \"cli_version\": \"0.5.7\",\n  \"schema_version\": 2\n}\n"));
  const Json planned = Json::parse(cvcli({"capabilities", "--json", "--all"}).out);
  ASSERT_EQ(planned["capabilities"].size(), 7u);
  // Counting from 0 in the order auth, doctor, ocr, asr, mcp, knowledge, redact, entry 5 is
  // knowledge. The compact dump pins all its fields, including the empty command lists of
  // something only planned.
  EXPECT_EQ(
      planned["capabilities"][5].dump(),
      R"({"commands":[],"description":"知识库检索、入库和索引","json_output":false,"machine_output_commands":[],"name":"knowledge","status":"planned"})");
}

TEST_F(ServiceCommandsTest, DoctorPerScope) {
  // Replaces the handler from SetUp, which answers everything with a token. Doctor also asks for
  // the broker's status, and the answer given here is what the report words as logged in but not
  // yet connected.
  broker_->respond([this](const testkit::FakeBrokerRequest& r) {
    if (r.operation() == "status") return testkit::FakeBrokerAnswer::status(r, true, false);
    const std::string token =
        r.json.value("service", std::string()) == "asr" ? asr_->access_token() : ocr_->access_token();
    return testkit::FakeBrokerAnswer::token(
        r, r.json.value("audience", std::string()), token,
        UtcInstant::from(std::chrono::system_clock::now() + std::chrono::minutes(10)));
  });
  const ProcessRun core = cvcli({"doctor", "--service", "core"});
  ASSERT_EQ(core.exit_code, 0) << core.err;
  EXPECT_EQ(core.out,
            "集团 AI 工具诊断（core）\n\n[OK] version：0.5.7\n[OK] config：配置已加载\n"
            "[OK] auth_status：Corvane Zuro 已登录但尚未连接\n\n诊断结论：当前环境正常。\n");
  // Has to stand before the next run, which does reach the gateways: the core scope must finish
  // without a single request to either of them.
  EXPECT_EQ(ocr_->http().request_count() + asr_->http().request_count(), 0u);

  const ProcessRun all = cvcli({"doctor", "--json"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  const Json report = Json::parse(all.out);
  EXPECT_EQ(report["success"], true) << all.out;
  EXPECT_EQ(report["service"], "all");
  EXPECT_TRUE(std::regex_match(report["diagnose_id"].get<std::string>(), std::regex("diag_[0-9a-f]{32}")));
  std::vector<std::string> names;
  for (const auto& c : report["checks"]) names.push_back(c["name"]);
  // The order is part of the check: the shared checks lead, then each service has its token check
  // before its health probe. Only OCR has a capabilities check, at position 5, which is examined
  // next.
  EXPECT_EQ(names,
            (std::vector<std::string>{"version", "config", "auth_status", "ocr_token_refresh", "ocr_health",
                                      "ocr_capabilities", "asr_token_refresh", "asr_health"}));
  EXPECT_EQ(
      report["checks"][5].dump(),
      R"({"default_strategy":"mineru_primary","message":"OCR capabilities 正常","name":"ocr_capabilities","status":"ok","status_code":200})");

  // The ASR gateway down: its probe fails, the report says so and names the address it checked,
  // the command still succeeds.
  const ProcessRun asr =
      cvcli({"doctor", "--service", "asr"}, {{"CVCLI_ASR_BASE_URL", "http://127.0.0.1:1"}});
  ASSERT_EQ(asr.exit_code, 0) << asr.err;
  // The advice keeps fixed numbers instead of being counted anew, so the list for this scope goes
  // from 2 to 4.
  EXPECT_TRUE(
      asr.out.ends_with("诊断结论：当前环境未满足所选能力的使用条件。\n\n建议处理：\n"
                        "1. 确认 Corvane Zuro 已登录并连接；\n2. 确认集团 VPN/Ziti 客户端已连接；\n"
                        "4. 确认 ASR 网关 http://127.0.0.1:1 可访问；\n"))
      << asr.out;
  EXPECT_NE(asr.out.find("[FAIL] asr_health：无法访问 ASR 服务："), std::string::npos) << asr.out;

  // A blank issuer ends a scope with token checks before any report, but only fails core's auth_status.
  const ProcessRun blank = cvcli({"doctor"}, {{"CVCLI_AUTH_ISSUER", " "}});
  EXPECT_EQ(blank.exit_code, 20);
  EXPECT_EQ(blank.out, "");
  const ProcessRun blank_core = cvcli({"doctor", "--service", "core"}, {{"CVCLI_AUTH_ISSUER", " "}});
  EXPECT_EQ(blank_core.exit_code, 0);
  EXPECT_NE(blank_core.out.find("[FAIL] auth_status：Logto issuer 或 client_id 缺失\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane::cvcli
