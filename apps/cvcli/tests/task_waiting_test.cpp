// The waits of the run commands against the fake gateways, with a shortened second and the pauses
// recorded.
#include "commands/task_waiting.h"

#include <gtest/gtest.h>

#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "testkit/contracts.h"
#include "testkit/fake_gateways.h"
#include "testkit/run_awaitable.h"

namespace corvane::cvcli {
namespace {

using std::chrono::milliseconds;
using testkit::run_awaitable;

// Supplies a client with a ready token, so no broker is needed. Both lambdas hold their own copy
// of the text, and the result may outlive the argument. The service asked for is ignored, so each
// client gets deps made with its own gateway's token.
ServiceClientDeps fixed_token(std::string token) {
  ServiceClientDeps deps;
  deps.make_token_source = [token](const Config&) -> CliResult<AccessTokenSource> {
    return AccessTokenSource([token](GatewayService) -> CliResult<std::string> { return token; });
  };
  return deps;
}

struct RecordedPacing {
  std::vector<milliseconds> pauses;
  // The callback notes the pause and returns at once, so no time is spent sleeping. It keeps a
  // pointer to this object, which must stay in place for as long as the returned pacing is used.
  WaitPacing pacing(milliseconds second = milliseconds(1)) {
    return WaitPacing{second, [this](milliseconds m) { pauses.push_back(m); }};
  }
};

TEST(TaskWaitingTest, SpeechWaitFollowsThePauseSchedule) {
  auto gateway = testkit::FakeAsrGateway::start();
  ASSERT_TRUE(gateway);
  std::vector<std::string> states(9, "running");
  // Inserted at index 4, "success" has five more "running" states and the final "completed" behind
  // it, 11 states in all. A wait that stopped at it would have made only 5 requests.
  states.insert(states.begin() + 4, "success");  // not an end state for speech
  states.push_back("completed");
  gateway->script_states(states);
  Config config = Config::defaults();
  config.services.asr.base_url = gateway->base_url();
  auto client = AsrClient::create(config, fixed_token(gateway->access_token()));
  ASSERT_TRUE(client);
  AsrSubmission submission;
  submission.task_id = "t";
  RecordedPacing recorded;
  const WaitPacing pacing = recorded.pacing();
  ASSERT_TRUE(run_awaitable(wait_for_asr_task(*client, submission, pacing)));
  // Ten pauses lie between eleven requests, with none after the last. The lengths grow in pairs,
  // 1, 1, 2, 2, 3, 3, and then stay at 5; a second is shortened to one millisecond here.
  EXPECT_EQ(recorded.pauses,
            (std::vector<milliseconds>{milliseconds(1), milliseconds(1), milliseconds(2), milliseconds(2),
                                       milliseconds(3), milliseconds(3), milliseconds(5), milliseconds(5),
                                       milliseconds(5), milliseconds(5)}));
  EXPECT_EQ(gateway->http().requests("GET", "/api/v1/tasks/t").size(), 11u);
}

// The sandbox's gateways move their tasks through the states of the shared contract: both waits
// must end there, with success.
TEST(TaskWaitingTest, TheSandboxTaskStatesEndBothWaits) {
  const auto states = nlohmann::json::parse(testkit::contract_text("task_states.json"));
  auto asr = testkit::FakeAsrGateway::start();
  auto ocr = testkit::FakeOcrGateway::start();
  ASSERT_TRUE(asr && ocr);
  asr->script_states(states.at("asr").get<std::vector<std::string>>());
  ocr->script_states(states.at("ocr").get<std::vector<std::string>>());
  Config config = Config::defaults();
  config.services.asr.base_url = asr->base_url();
  config.services.ocr.base_url = ocr->base_url();
  auto asr_client = AsrClient::create(config, fixed_token(asr->access_token()));
  auto ocr_client = OcrClient::create(config, fixed_token(ocr->access_token()));
  ASSERT_TRUE(asr_client && ocr_client);
  AsrSubmission speech;
  speech.task_id = "s";
  OcrSubmission scan;
  scan.task_id = "o";
  // The OCR wait sends this id with its requests, so the submission needs one; the speech wait
  // does without.
  scan.request_id = "req_0123456789abcdef0123456789abcdef";
  RecordedPacing recorded;
  const WaitPacing pacing = recorded.pacing();
  ASSERT_TRUE(run_awaitable(wait_for_asr_task(*asr_client, speech, pacing)));
  auto scanned = run_awaitable(wait_for_ocr_task(*ocr_client, scan, ocr->access_token(), pacing));
  ASSERT_TRUE(scanned) << scanned.error().message();
  // One request for each state of the contract: a wait that took an earlier state for the end
  // would have made fewer.
  EXPECT_EQ(asr->http().requests("GET", "/api/v1/tasks/s").size(), states.at("asr").size());
}

TEST(TaskWaitingTest, OcrWaitKeepsPollingAnErrorStateUntilTheDeadline) {
  auto gateway = testkit::FakeOcrGateway::start();
  ASSERT_TRUE(gateway);
  // The one state is repeated for every poll. "error" does not end an OCR wait, though it fails a
  // speech task at once, so only the deadline can stop this one.
  gateway->script_states({"error"});
  Config config = Config::defaults();
  config.services.ocr.base_url = gateway->base_url();
  // A deadline long enough for several status requests on a loaded machine.
  config.services.ocr.poll_interval_seconds = 2;
  // Counted in the shortened seconds of 10 ms passed below: the deadline is 50 * 10 = 500 ms and
  // each pause 2 * 10 = 20 ms.
  config.services.ocr.task_timeout_seconds = 50;
  auto client = OcrClient::create(config, fixed_token(gateway->access_token()));
  ASSERT_TRUE(client);
  OcrSubmission submission;
  submission.task_id = "t";
  submission.request_id = "req_0123456789abcdef0123456789abcdef";
  RecordedPacing recorded;
  const WaitPacing pacing = recorded.pacing(milliseconds(10));
  auto waited = run_awaitable(wait_for_ocr_task(*client, submission, gateway->access_token(), pacing));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(),
            CliError(ErrorCode::OCR_TASK_TIMEOUT, "OCR 任务轮询超时", "请稍后查询任务状态，或联系服务管理员")
                .with_request_id(submission.request_id));
  // How many polls fit in before the deadline depends on the machine, so only a minimum is asked
  // for; the length of each pause is exact.
  ASSERT_GE(recorded.pauses.size(), 2u);
  for (auto pause : recorded.pauses) EXPECT_EQ(pause, milliseconds(20));

  // A zero deadline gives up before the first status request; "success" ends an OCR wait.
  const std::size_t before = gateway->http().request_count();
  // The change reaches only clients created from here on. `client` keeps its deadline of 50, which
  // the two waits at the end rely on to get as far as a status request.
  config.services.ocr.task_timeout_seconds = 0;
  auto no_time = OcrClient::create(config, fixed_token(gateway->access_token()));
  EXPECT_EQ(
      run_awaitable(wait_for_ocr_task(*no_time, submission, gateway->access_token(), pacing)).error().code(),
      ErrorCode::OCR_TASK_TIMEOUT);
  EXPECT_EQ(gateway->http().request_count(), before);
  // The capital letter is deliberate: the state has to be recognised as cancelled whatever its
  // case, and it ends the wait with a message of its own instead of the timeout.
  gateway->script_states({"Cancelled"});
  EXPECT_EQ(run_awaitable(wait_for_ocr_task(*client, submission, gateway->access_token(), pacing))
                .error()
                .message(),
            "OCR 任务已取消");
  gateway->script_states({"success"});
  EXPECT_TRUE(run_awaitable(wait_for_ocr_task(*client, submission, gateway->access_token(), pacing)));
}

}  // namespace
}  // namespace corvane::cvcli
