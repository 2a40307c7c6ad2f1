/*
 * Checks how the bridge reads the broker's descriptor, sends a launch request over the pipe,
 * judges the answer and decides whether to try again. The tests go through run_request, which
 * drives request_mcp_session to its end on an io_context of its own, and then compare the error
 * text with what the fake broker saw. A failed attempt is repeated until the attempts or the
 * overall time run out, and its text then follows "MCP launch timed out: ". A refusal that carries
 * the request's own id ends everything at once and has no such prefix.
 */
#include "bridge/session_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.h"
#include "platform/file_system.h"
#ifndef _WIN32
#include "platform/testing/foreign_pipe_server.h"
#endif
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "testkit/fake_broker.h"

namespace corvane::bridge {
namespace {

namespace asio = boost::asio;
using testkit::FakeBroker;
using testkit::FakeBrokerAnswer;
using testkit::FakeBrokerRequest;

constexpr const char* kPipe = R"(\\.\pipe\corvane-link-cvcli-bridge-test)";

// Pauses of 20 ms and an answer limit of 300 ms keep failing cases short. The overall limit is
// left at its default, far above what these attempts need.
SessionRequestTimings quick(int attempts) {
  return SessionRequestTimings{attempts, std::chrono::milliseconds(20), std::chrono::milliseconds(300)};
}

// Turns the coroutine into a plain blocking call: io.run() returns once the request has finished
// and no work is left, and by then the coroutine has filled the result.
Result<LaunchSession> run_request(const std::filesystem::path& descriptor, SessionRequestTimings timings) {
  asio::io_context io;
  std::optional<Result<LaunchSession>> result;
  // The lambda needs a name. A coroutine lambda reads its captures through the closure object, so
  // a temporary closure would be gone before io.run() resumes the body.
  auto task = [&]() -> asio::awaitable<void> {
    result.emplace(co_await request_mcp_session(descriptor, timings));
  };
  asio::co_spawn(io, task(), asio::detached);
  io.run();
  return std::move(*result);
}

class SessionRequestTest : public ::testing::Test {
 protected:
  platform::testing::ScopedObjectNamespace pipes_;
  platform::testing::TempFolder folder_;
  // Nothing creates this file in advance; a test that writes no descriptor therefore gets the
  // missing-descriptor path.
  std::filesystem::path descriptor_ = folder_.path() / "cvcli_broker.json";
  std::string bootstrap_ = testkit::test_capability('b');
};

TEST_F(SessionRequestTest, MissingDescriptorTimesOutAfterEveryAttemptAndPause) {
  const auto started = std::chrono::steady_clock::now();
  auto session = run_request(descriptor_, quick(4));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "MCP launch timed out: Corvane Zuro is not running");
  // Four attempts have three pauses between them, 3 x 20 = 60 ms. Only a lower bound is checked,
  // so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));  // three pauses
}

TEST_F(SessionRequestTest, OneOverallBoundEndsAttemptsPausesAndAnAnswerThatNeverComes) {
  // A broker that accepts and never answers: the per-attempt bound (25 s) alone would hold the
  // bridge for 30 of them; the overall bound ends the waiting attempt and gives up.
  FakeBroker broker(kPipe);
  broker.respond([](const FakeBrokerRequest&) { return FakeBrokerAnswer::silence(); });
  testkit::write_test_descriptor(descriptor_, broker.endpoint(), bootstrap_);
  // Starts from the default schedule and shortens only the pause and the overall limit. The answer
  // limit stays at 25 s, so only the 300 ms overall bound can end the wait this early.
  SessionRequestTimings timings;
  timings.pause = std::chrono::milliseconds(20);
  timings.overall_timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto silent = run_request(descriptor_, timings);
  ASSERT_FALSE(silent);
  // The text after the prefix is that of the attempt that was cut off, so the caller learns that a
  // broker was there but stayed silent.
  EXPECT_EQ(silent.error().message(), "MCP launch timed out: Cannot read Corvane Zuro response");
  EXPECT_LT(std::chrono::steady_clock::now() - started, timings.answer_timeout);
  // The pause is only 20 ms, so a second request would have followed if the overall bound had
  // ended just the attempt and not the whole run.
  EXPECT_EQ(broker.requests().size(), 1u);
  broker.stop();

  // Without a broker the attempts and pauses stop at the bound, before all 30 are made.
  timings.pause = std::chrono::milliseconds(50);
  timings.overall_timeout = std::chrono::milliseconds(200);
  started = std::chrono::steady_clock::now();
  auto missing = run_request(folder_.path() / "absent.json", timings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "MCP launch timed out: Corvane Zuro is not running");
  // Thirty attempts would need 29 pauses of 50 ms, 1450 ms in all, while the bound is 200 ms.
  // Ending below 1450 ms shows that the attempts were not all made.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(29 * 50));
}

TEST_F(SessionRequestTest, LaunchExchangeGivesTheSessionAndSendsTheBootstrapCapability) {
  FakeBroker broker(kPipe);
  const std::string session_capability = testkit::test_capability('s');
  broker.respond([&](const FakeBrokerRequest& r) {
    return FakeBrokerAnswer::launch(r, broker.endpoint(), session_capability);
  });
  testkit::write_test_descriptor(descriptor_, broker.endpoint(), bootstrap_);

  // With a single attempt, a retry cannot hide a first exchange that failed.
  auto session = run_request(descriptor_, quick(1));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->endpoint, broker.endpoint());
  EXPECT_EQ(session->capability, session_capability);
  const auto requests = broker.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation(), "launch");
  EXPECT_EQ(requests[0].json["bootstrap_capability"], bootstrap_);
  EXPECT_EQ(requests[0].json["protocol_version"], 1);
  const std::string id = requests[0].request_id();
  EXPECT_TRUE(id.starts_with("launcher_")) << id;
  // The prefix has 9 characters, so the whole id must have 9 + 36 = 45.
  EXPECT_EQ(id.size(), std::string("launcher_").size() + 36);
  EXPECT_EQ(requests[0].line.find(' '), std::string::npos);  // compact
}

TEST_F(SessionRequestTest, EachFaultyAnswerFailsItsAttemptWithItsText) {
  struct Case {
    const char* name;
    // The endpoint is handed in because the table is built before any broker exists; the loop
    // below creates one for each case.
    std::function<FakeBrokerAnswer(const FakeBrokerRequest&, const std::string& endpoint)> answer;
    std::string expected;
    bool retried = true;  // false: the broker's refusal ends the request at once
  };
  const std::string good = testkit::test_capability('s');
  const std::vector<Case> cases = {
      {"refusal",
       [](const FakeBrokerRequest& r, const std::string&) {
         return FakeBrokerAnswer::error(r, "SESSION_CHANGED");
       },
       "Corvane Zuro did not authorize the MCP session", false},
      {"refusal of another request",
       [](const FakeBrokerRequest&, const std::string&) {
         // This says "success":false but carries another request's id, so it does not count as the
         // broker's refusal: the text is the same, yet the attempt is repeated.
         return FakeBrokerAnswer::raw(R"({"request_id":"launcher_x","success":false})"
                                      "\n");
       },
       "Corvane Zuro did not authorize the MCP session"},
      {"other request id",
       [&](const FakeBrokerRequest&, const std::string& endpoint) {
         // Endpoint and capability are right here, so the foreign id alone must be enough to
         // reject the answer.
         const OrderedJson answer = {
             {"request_id", "launcher_x"}, {"success", true}, {"endpoint", endpoint}, {"capability", good}};
         return FakeBrokerAnswer::raw(to_compact_json(answer) + "\n");
       },
       "Corvane Zuro did not authorize the MCP session"},
      {"endpoint in other letter case",
       [&](const FakeBrokerRequest& r, const std::string& endpoint) {
         // The returned endpoint has to match the descriptor's byte for byte. The cast to unsigned
         // char is needed because std::toupper is undefined for negative values.
         std::string upper = endpoint;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return FakeBrokerAnswer::launch(r, upper, good);
       },
       "Corvane Zuro returned an invalid Broker endpoint"},
      {"42-byte capability",
       [&](const FakeBrokerRequest& r, const std::string& endpoint) {
         return FakeBrokerAnswer::launch(r, endpoint, std::string(42, 'c'));
       },
       "Corvane Zuro returned an invalid session capability"},
      {"two JSON values",
       [](const FakeBrokerRequest&, const std::string&) { return FakeBrokerAnswer::raw("{} {}\n"); },
       "Corvane Zuro returned invalid JSON"},
      {"closed without answer",
       [](const FakeBrokerRequest&, const std::string&) { return FakeBrokerAnswer::close_without_reply(); },
       "Corvane Zuro returned an invalid response"},
      {"over-long answer",
       [](const FakeBrokerRequest&, const std::string&) {
         // 1048577 bytes without a line end, one more than the 1048576 that
         // AnswerOfExactlyTheLimitIsParsed shows to be accepted.
         return FakeBrokerAnswer::raw(std::string(1048577, 'x'));
       },
       "Corvane Zuro returned an invalid response"},
      {"silence past the answer time limit",
       [](const FakeBrokerRequest&, const std::string&) { return FakeBrokerAnswer::silence(); },
       "Cannot read Corvane Zuro response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same pipe name, so each broker is stopped at the end of its round before
    // the next one takes the name. The handler refers to this broker and to c, which both outlive
    // that stop.
    FakeBroker broker(kPipe);
    broker.respond([&](const FakeBrokerRequest& r) { return c.answer(r, broker.endpoint()); });
    testkit::write_test_descriptor(descriptor_, broker.endpoint(), bootstrap_);
    // Only the silent broker is to run out of the answer time: every other answer ends its
    // attempt however slowly it arrives (a megabyte through a pipe on a loaded machine).
    SessionRequestTimings timings = quick(2);
    // The name is a const char*; without the string_view the comparison would be between pointers,
    // not texts.
    if (std::string_view(c.name) != "silence past the answer time limit")
      timings.answer_timeout = std::chrono::seconds(30);
    auto session = run_request(descriptor_, timings);
    ASSERT_FALSE(session);
    // "refusal" expects its bare text, while the retried cases expect the prefix in front of
    // theirs.
    EXPECT_EQ(session.error().message(), (c.retried ? "MCP launch timed out: " : "") + c.expected);
    // No error text may carry the bootstrap capability, whatever the broker answered.
    EXPECT_EQ(session.error().message().find(bootstrap_), std::string::npos);
    // Two attempts are allowed: a retried fault uses both and so connects twice, a refusal stops
    // after the first.
    EXPECT_EQ(broker.connection_count(), c.retried ? 2u : 1u);
    broker.stop();
  }
}

TEST_F(SessionRequestTest, ARefusalEndsTheRequestAtOnceWhereAMissingBrokerIsWaitedFor) {
  FakeBroker broker(kPipe);
  broker.respond([](const FakeBrokerRequest& r) { return FakeBrokerAnswer::error(r, "SESSION_CHANGED"); });
  testkit::write_test_descriptor(descriptor_, broker.endpoint(), bootstrap_);
  // The product's schedule: 30 attempts, 2 s apart, within 50 s.
  const auto started = std::chrono::steady_clock::now();
  auto refused = run_request(descriptor_, SessionRequestTimings{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Corvane Zuro did not authorize the MCP session");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << "no pause was taken";
  EXPECT_EQ(broker.requests().size(), 1u);
}

#ifndef _WIN32
// Another account took the broker's name first: the bridge sends it nothing, least of all the
// bootstrap capability, and treats it as no broker. (Another account needs a forked child that
// changes its user, which Windows lacks.)
TEST_F(SessionRequestTest, APipeServedByAnotherAccountIsNoBrokerAndHearsNothing) {
  platform::testing::ForeignPipeServer squatter(kPipe, 65534, "{}\n");
  // Needed for the test to mean anything: with no server on the pipe the bridge would report the
  // same "not running" text.
  ASSERT_TRUE(squatter.ready());
  testkit::write_test_descriptor(descriptor_, kPipe, bootstrap_);
  auto session = run_request(descriptor_, quick(2));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "MCP launch timed out: Corvane Zuro is not running");
  // stop() hands back what the server received, and an empty text means the bridge did not write
  // before it had checked who serves the pipe.
  EXPECT_EQ(squatter.stop(), "");
}
#endif

TEST_F(SessionRequestTest, AnswerOfExactlyTheLimitIsParsed) {
  FakeBroker broker(kPipe);
  const std::string capability = testkit::test_capability('s');
  broker.respond([&](const FakeBrokerRequest& r) {
    const OrderedJson answer = {{"request_id", r.request_id()},
                                {"success", true},
                                {"endpoint", broker.endpoint()},
                                {"capability", capability}};
    std::string line = to_compact_json(answer);
    // Spaces after a JSON value are legal, so they bring the answer to the limit without changing
    // it. A 200-byte answer gets 1048375 spaces, which makes 1048575 bytes, and the line end added
    // below makes 1048576. The answer must be shorter than that to begin with, as the subtraction
    // is unsigned.
    line += std::string(1048575 - line.size(), ' ');
    return FakeBrokerAnswer::raw(line + "\n");
  });
  testkit::write_test_descriptor(descriptor_, broker.endpoint(), bootstrap_);
  auto session = run_request(descriptor_, quick(1));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->capability, capability);
}

TEST_F(SessionRequestTest, DescriptorWrittenWhileRetryingIsPickedUpAndBadOnesAreInvalid) {
  // Well-formed JSON without endpoint and capability: the file exists, so the text must say
  // "invalid" and not that the broker is not running.
  ASSERT_TRUE(platform::write_file(descriptor_, "{\"protocol_version\":1}"));
  auto invalid = run_request(descriptor_, quick(1));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "MCP launch timed out: Corvane Zuro Broker descriptor is invalid");

  FakeBroker broker(kPipe);
  broker.respond([&](const FakeBrokerRequest& r) {
    return FakeBrokerAnswer::launch(r, broker.endpoint(), testkit::test_capability('s'));
  });
  // The invalid descriptor is still in place when the second request starts, so the first attempts
  // fail on it. The writer replaces it after about 50 ms, while 50 attempts with 49 pauses of 20
  // ms leave at least 980 ms. Success therefore needs the file to be read anew on later attempts.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testkit::write_test_descriptor(descriptor_, broker.endpoint(), bootstrap_);
  });
  auto session = run_request(descriptor_, quick(50));
  // Joined before the assertion, because a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  writer.join();
  ASSERT_TRUE(session) << session.error().message();
  // The attempts that met the invalid descriptor never got as far as sending a request.
  EXPECT_EQ(broker.requests().size(), 1u);
}

TEST_F(SessionRequestTest, DescriptorsAreReadByShapeAndTheRequestAlwaysSpeaksVersionOne) {
  FakeBroker broker(kPipe);
  broker.respond([&](const FakeBrokerRequest& r) {
    return FakeBrokerAnswer::launch(r, broker.endpoint(), testkit::test_capability('s'));
  });
  // dump() adds the quotes and doubles the backslashes of the pipe name, so the result can be
  // pasted into the hand-made JSON below.
  const std::string endpoint = OrderedJson(broker.endpoint()).dump();
  const std::string bootstrap = OrderedJson(bootstrap_).dump();
  // The version is inserted as raw text, which lets a case use 1.5 or a quoted "1". The extra part
  // goes before the closing brace and has to bring its own leading comma.
  const auto object = [&](std::string version, std::string extra = "") {
    return "{\"protocol_version\":" + version + ",\"endpoint\":" + endpoint +
           ",\"bootstrap_capability\":" + bootstrap + extra + "}";
  };
  struct Case {
    std::string text;
    bool accepted;
  };
  // The version must be a whole number from 0 to 4294967295, the unsigned 32-bit range, so
  // 4294967296 is refused. Unknown members are ignored, but a repeated "endpoint" is not. An array
  // is read by position and needs exactly three elements. After the value only white space may
  // follow.
  const std::vector<Case> cases = {
      {object("1"), true},
      {object("2", ",\"future\":{\"x\":[1]}"), true},
      {object("4294967295") + " \r\n\t", true},
      {"[7," + endpoint + "," + bootstrap + "]", true},
      {object("-1"), false},
      {object("1.5"), false},
      {object("4294967296"), false},
      {object("\"1\""), false},
      {"{\"protocol_version\":1,\"endpoint\":" + endpoint + "}", false},
      {object("1", ",\"endpoint\":" + endpoint), false},
      {object("1") + "{}", false},
      {object("1") + " x", false},
      {"[1," + endpoint + "]", false},
      {"[1," + endpoint + "," + bootstrap + ",4]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(platform::write_file(descriptor_, c.text));
    // One broker serves all cases and its list of requests keeps growing, so each case compares
    // with the count taken just before it.
    const std::size_t before = broker.requests().size();
    auto session = run_request(descriptor_, quick(1));
    if (!c.accepted) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().message(), "MCP launch timed out: Corvane Zuro Broker descriptor is invalid");
      // A refused descriptor must not lead to any request, even where its endpoint and capability
      // are readable.
      EXPECT_EQ(broker.requests().size(), before);
      continue;
    }
    ASSERT_TRUE(session) << session.error().message();
    ASSERT_EQ(broker.requests().size(), before + 1);
    const FakeBrokerRequest request = broker.requests().back();
    // Descriptors with version 2, 7 or 4294967295 are accepted too, yet the request carries 1 each
    // time: the descriptor's number is not echoed.
    EXPECT_EQ(request.json.at("protocol_version"), 1);
    EXPECT_EQ(request.json.at("bootstrap_capability"), bootstrap_);
  }
}

}  // namespace
}  // namespace corvane::bridge
