/*
 * Tests the client side of the Link broker protocol against a FakeBroker that answers on a named
 * pipe. A test sets a responder, builds settings that name a pipe and perhaps a descriptor file,
 * sends a request, and then checks the result together with what the broker received. The later
 * tests follow recovery: a failed or refused request reads the descriptor, sends a launch request
 * to the endpoint named there, and goes on with the session it gets back. The session's generation
 * in the shared settings counts those replacements, starting from 0. Timings are shortened, and
 * several tests measure real elapsed time.
 */
#include "auth_core/broker_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "sign_in_test_env.h"
#include "testkit/fake_broker.h"

namespace corvane::cvcli::auth {
namespace {

using testkit::FakeBroker;
using testkit::FakeBrokerAnswer;
using testkit::FakeBrokerRequest;

constexpr std::string_view kAudience = "https://api.corvane.ai/my-ocr-app";

// Shifts only the whole seconds and keeps the nanoseconds of the current time.
UtcInstant in_seconds(std::int64_t seconds) {
  UtcInstant at = UtcInstant::now();
  at.unix_seconds += seconds;
  return at;
}

// Short bounds with the product's shape.
BrokerTimings short_timings() {
  // Pauses start at 50 ms and double up to 200 ms, within a total of 1200 ms. Several tests below
  // rely on these figures, so changing one means working out their bounds and counts again.
  BrokerTimings timings;
  timings.retry_budget = std::chrono::milliseconds(1200);
  timings.first_pause = std::chrono::milliseconds(50);
  timings.max_pause = std::chrono::milliseconds(200);
  timings.connect_timeout = std::chrono::milliseconds(300);
  timings.transfer_timeout = std::chrono::milliseconds(400);
  timings.busy_wait = std::chrono::milliseconds(10);
  return timings;
}

// env_ lives as long as the test, and the descriptor path lies under its root, so tests do not
// share a descriptor.
class BrokerClientTest : public ::testing::Test {
 protected:
  // Every call makes a separate settings object at generation 0, so a later value of 1 proves
  // exactly one reconnect. Leaving out the descriptor turns reconnecting off, and a failure is
  // then returned from the first attempt. The capability here is made from 'a'; the tests use
  // other letters for the bootstrap and launched ones to tell them apart.
  std::shared_ptr<LinkBrokerSettings> settings(
      const std::string& endpoint, std::optional<std::filesystem::path> descriptor = std::nullopt) {
    auto s = std::make_shared<LinkBrokerSettings>();
    s->session = LinkSession{endpoint, testkit::test_capability('a'), 0};
    s->descriptor_path = std::move(descriptor);
    s->timings = short_timings();
    return s;
  }
  // Only names the path. A test that needs the file or its directory has to create it.
  std::filesystem::path descriptor_path() const {
    return env_.root() / "ai.corvane.vpn" / "cvcli_broker.json";
  }

  testing::SignInTestEnv env_;
};

TEST_F(BrokerClientTest, TokenRequestAndReply) {
  FakeBroker broker(R"(\\.\pipe\corvane-link-cvcli-one)");
  broker.respond([](const FakeBrokerRequest& r) {
    return FakeBrokerAnswer::token(r, std::string(kAudience), " tok ", in_seconds(600));
  });
  auto link = settings(broker.endpoint());
  auto token = broker_access_token(*link, "ocr", kAudience);
  ASSERT_TRUE(token.ok()) << token.error().message();
  // The token is handed on exactly as received, spaces included, although a token of nothing but
  // spaces is refused in the next test.
  EXPECT_EQ(token->access_token, " tok ");
  const auto requests = broker.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The id differs from request to request, so it is taken from the received line and put into the
  // expected text.
  const std::string id = requests[0].request_id();
  // The whole line is compared, which fixes the order of the fields and the client version as well
  // as their values. A change to any of these in the client has to be repeated here.
  EXPECT_EQ(requests[0].line,
            R"({"protocol_version":1,"request_id":")" + id +
                R"(","operation":"get_access_token","capability":")" + testkit::test_capability('a') +
                R"(","client":{"name":"cvcli","version":"0.5.7"},"service":"ocr","audience":")" +
                std::string(kAudience) + R"("})");
}

TEST_F(BrokerClientTest, TokenRepliesAreCheckedForAudienceAndExpiry) {
  // One instant serves both to build the replies and to check them, so the expiry margin is exact
  // and does not depend on how fast the test runs.
  const UtcInstant now = UtcInstant::now();
  // Builds a reply that passes when its expiry is far enough ahead; the cases below spoil one
  // thing at a time in a copy.
  auto reply = [&](std::int64_t expires_in) {
    BrokerResponse r;
    r.success = r.authenticated = r.connected = true;
    r.audience = std::string(kAudience);
    r.access_token = "t";
    r.expires_at = UtcInstant{now.unix_seconds + expires_in, now.nanoseconds};
    return r;
  };
  // A token must have more than 5 seconds left: 6 passes, and exactly 5 already counts as expired.
  EXPECT_TRUE(validate_token_reply(reply(6), kAudience, now).ok());
  EXPECT_EQ(validate_token_reply(reply(5), kAudience, now).error().message(),
            "Corvane Zuro Broker 返回的 Token 已过期");
  // The audience must match character for character, so a trailing slash is enough to refuse the
  // reply.
  EXPECT_EQ(validate_token_reply(reply(60), std::string(kAudience) + "/", now).error().message(),
            "Corvane Zuro Broker 返回了错误的 audience");
  auto blank = reply(60);
  blank.access_token = "   ";
  EXPECT_EQ(validate_token_reply(blank, kAudience, now).error().message(),
            "Corvane Zuro Broker 响应缺少 access_token");
  auto no_audience = reply(60);
  no_audience.audience.reset();
  EXPECT_EQ(validate_token_reply(no_audience, kAudience, now).error().message(),
            "Corvane Zuro Broker 响应缺少 audience");
  auto signed_out = reply(60);
  // With both flags false the answer is "not logged in", so the login is judged before the
  // connection. The offline case below keeps authenticated true to reach the connection error.
  signed_out.authenticated = signed_out.connected = false;
  EXPECT_EQ(validate_token_reply(signed_out, kAudience, now).error().code(), ErrorCode::AUTH_NOT_LOGGED_IN);
  auto offline = reply(60);
  offline.connected = false;
  EXPECT_EQ(validate_token_reply(offline, kAudience, now).error().code(), ErrorCode::NET_ZITI_UNREACHABLE);
}

TEST_F(BrokerClientTest, EveryBrokerErrorCodeMapsThroughThePipe) {
  struct Case {
    std::string code;
    ErrorCode mapped;
    std::string message;
  };
  // The first seven codes have mappings of their own; the others become AUTH_BROKER_PROTOCOL_ERROR
  // with the code in the message. Matching is case-sensitive, so the lower-case link_not_logged_in
  // falls into the second group. Text from the broker is limited before it is shown: the
  // full-width sample appears as BROKER_ERROR, and 100 X's are cut to 64.
  const std::vector<Case> cases = {
      {"LINK_NOT_LOGGED_IN", ErrorCode::AUTH_NOT_LOGGED_IN, "Corvane Zuro 尚未登录"},
      {"LINK_NOT_CONNECTED", ErrorCode::NET_ZITI_UNREACHABLE, "Corvane Zuro 尚未连接"},
      {"BROKER_UNAVAILABLE", ErrorCode::AUTH_BROKER_UNAVAILABLE, "Corvane Zuro Broker 暂时不可用"},
      {"SESSION_CHANGED", ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "Corvane Zuro 登录会话已经变化"},
      {"TOKEN_REFRESH_FAILED", ErrorCode::AUTH_TOKEN_REFRESH_FAILED, "Corvane Zuro 登录会话已经变化"},
      {"AUDIENCE_NOT_ALLOWED", ErrorCode::AUTH_PERMISSION_DENIED, "Corvane Zuro 未允许请求的服务 audience"},
      {"SERVICE_NOT_ALLOWED", ErrorCode::AUTH_PERMISSION_DENIED, "Corvane Zuro 未允许请求的服务 audience"},
      {"LINK_REAUTH_REQUIRED", ErrorCode::AUTH_BROKER_PROTOCOL_ERROR,
       "Corvane Zuro Broker 拒绝请求：LINK_REAUTH_REQUIRED"},
      {"PROTOCOL_ERROR", ErrorCode::AUTH_BROKER_PROTOCOL_ERROR,
       "Corvane Zuro Broker 拒绝请求：PROTOCOL_ERROR"},
      {"TOKEN_RESPONSE_INVALID", ErrorCode::AUTH_BROKER_PROTOCOL_ERROR,
       "Corvane Zuro Broker 拒绝请求：TOKEN_RESPONSE_INVALID"},
      {"BROKER_REQUEST_NOT_PENDING", ErrorCode::AUTH_BROKER_PROTOCOL_ERROR,
       "Corvane Zuro Broker 拒绝请求：BROKER_REQUEST_NOT_PENDING"},
      {"link_not_logged_in", ErrorCode::AUTH_BROKER_PROTOCOL_ERROR,
       "Corvane Zuro Broker 拒绝请求：link_not_logged_in"},
      {"全角!!", ErrorCode::AUTH_BROKER_PROTOCOL_ERROR, "Corvane Zuro Broker 拒绝请求：BROKER_ERROR"},
      {std::string(100, 'X'), ErrorCode::AUTH_BROKER_PROTOCOL_ERROR,
       "Corvane Zuro Broker 拒绝请求：" + std::string(64, 'X')},
  };
  FakeBroker broker(R"(\\.\pipe\corvane-link-cvcli-codes)");
  // Without a descriptor, SESSION_CHANGED comes straight back as an error instead of starting a
  // reconnect.
  auto link = settings(broker.endpoint());
  for (const auto& c : cases) {
    // The code is copied into the responder, which stays installed in the broker after this
    // iteration's reference is gone.
    broker.respond([code = c.code](const FakeBrokerRequest& r) { return FakeBrokerAnswer::error(r, code); });
    auto token = broker_access_token(*link, "ocr", kAudience);
    ASSERT_FALSE(token.ok()) << c.code;
    EXPECT_EQ(token.error().code(), c.mapped) << c.code;
    EXPECT_EQ(token.error().message(), c.message);
  }
  // An error reply without a code gets the same BROKER_ERROR name as an unprintable one.
  EXPECT_EQ(map_broker_error(std::nullopt).message(), "Corvane Zuro Broker 拒绝请求：BROKER_ERROR");
}

TEST_F(BrokerClientTest, MalformedRepliesEndTheRequest) {
  FakeBroker broker(R"(\\.\pipe\corvane-link-cvcli-bad)");
  // Only the directory is made, not the descriptor. A wrongly attempted reconnect would therefore
  // fail and be retried, which the connection count below would show.
  std::filesystem::create_directories(descriptor_path().parent_path());
  auto link =
      settings(broker.endpoint(), descriptor_path());  // a descriptor path, but no reconnect for these
  // The first reply is wrong in its request_id only. The second echoes the right id, so that the
  // protocol version is the one thing left to object to. The third is not JSON.
  const std::vector<std::pair<testkit::FakeBrokerResponder, std::string>> cases = {
      {[](const FakeBrokerRequest&) {
         return FakeBrokerAnswer::raw(R"({"protocol_version":1,"request_id":"broker_other","success":true})");
       },
       "Corvane Zuro Broker request_id 不匹配"},
      {[](const FakeBrokerRequest& r) {
         return FakeBrokerAnswer::raw(R"({"protocol_version":2,"request_id":")" + r.request_id() +
                                      R"(","success":true})");
       },
       "Corvane Zuro Broker 协议版本不兼容"},
      {[](const FakeBrokerRequest&) { return FakeBrokerAnswer::raw("not json\n"); },
       "无法解析 Corvane Zuro Broker 响应："},
  };
  for (const auto& [respond, message] : cases) {
    broker.respond(respond);
    // The broker keeps counting over all the cases, so each one is measured from its own starting
    // value. Exactly one more connection means that a malformed reply is final and is not retried.
    const std::size_t before = broker.connection_count();
    auto reply = broker_request(*link, kOperationStatus, std::nullopt, std::nullopt);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code(), ErrorCode::AUTH_BROKER_PROTOCOL_ERROR);
    // Only the beginning is compared, because the parse failure is followed by details of its own.
    EXPECT_TRUE(reply.error().message().starts_with(message)) << reply.error().message();
    EXPECT_EQ(broker.connection_count(), before + 1);
  }
}

TEST_F(BrokerClientTest, TransportFailuresWithoutDescriptorReturnAtOnce) {
  FakeBroker broker(R"(\\.\pipe\corvane-link-cvcli-transport)");
  auto link = settings(broker.endpoint());
  // The replies of a mebibyte get a transfer bound that leaves them room on a loaded machine
  // (under wine a pipe moves them in round trips through the server); the silent broker keeps
  // the short bound it tests.
  auto roomy = settings(broker.endpoint());
  roomy->timings.transfer_timeout = platform::testing::kEventWait;
  struct Case {
    FakeBrokerAnswer answer;
    ErrorCode code;
    std::string message;
    // Does not own the settings; link and roomy are declared before the table and outlive it.
    LinkBrokerSettings* link;
  };
  // One byte over the limit is a protocol error, since the broker did answer, but wrongly. A
  // closed connection and a silence that outlasts the 400 ms transfer bound both count as
  // unavailable.
  const std::vector<Case> cases = {
      {FakeBrokerAnswer::raw(std::string(kMaxBrokerReplyBytes + 1, ' ')),
       ErrorCode::AUTH_BROKER_PROTOCOL_ERROR, "Corvane Zuro Broker 响应超过大小限制", roomy.get()},
      // Hung up without a word: it refused or failed the exchange (its log says which), no
      // version is to blame.
      {FakeBrokerAnswer::close_without_reply(), ErrorCode::AUTH_BROKER_UNAVAILABLE,
       "Corvane Zuro Broker 未作答就关闭了连接", link.get()},
      {FakeBrokerAnswer::silence(), ErrorCode::AUTH_BROKER_UNAVAILABLE,
       "无法连接 Corvane Zuro Broker：响应超时", link.get()},
  };
  for (const auto& c : cases) {
    broker.respond([answer = c.answer](const FakeBrokerRequest&) { return answer; });
    auto reply = broker_request(*c.link, kOperationStatus, std::nullopt, std::nullopt);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code(), c.code);
    EXPECT_EQ(reply.error().message(), c.message);
    if (c.code == ErrorCode::AUTH_BROKER_UNAVAILABLE) {
      // The searched word means "upgrade". An unavailable broker says nothing about versions, so
      // the suggestion must not send the user off to update.
      EXPECT_EQ(reply.error().suggestion().find("升级"), std::string::npos) << reply.error().suggestion();
    }
  }
  // A reply of exactly the limit, padded with white space, is read.
  broker.respond([](const FakeBrokerRequest& r) {
    std::string bytes = R"({"protocol_version":1,"request_id":")" + r.request_id() + R"(","success":true})";
    // The padding goes up to one byte below the limit, and the newline added on the next line
    // brings the reply to exactly kMaxBrokerReplyBytes. White space after a JSON value does not
    // make it invalid.
    bytes.resize(kMaxBrokerReplyBytes - 1, ' ');
    return FakeBrokerAnswer::raw(bytes + "\n");
  });
  EXPECT_TRUE(broker_request(*roomy, kOperationStatus, std::nullopt, std::nullopt).ok());
}

TEST_F(BrokerClientTest, AbsentBrokerIsUnavailableAfterTheRetryBudget) {
  auto without_descriptor = settings(R"(\\.\pipe\corvane-link-cvcli-nobody)");
  const auto quick_start = std::chrono::steady_clock::now();
  auto quick = broker_request(*without_descriptor, kOperationStatus, std::nullopt, std::nullopt);
  // 200 ms is far below the 1200 ms retry budget, so staying under it shows that nothing was
  // retried.
  EXPECT_LT(std::chrono::steady_clock::now() - quick_start, std::chrono::milliseconds(200));
  ASSERT_FALSE(quick.ok());
  EXPECT_EQ(quick.error().code(), ErrorCode::AUTH_BROKER_UNAVAILABLE);
  EXPECT_TRUE(quick.error().message().starts_with("无法连接 Corvane Zuro Broker："))
      << quick.error().message();
  EXPECT_EQ(quick.error().suggestion(), "请确认 Corvane Zuro 正在运行、已登录并已连接");

  // With a descriptor path whose file is missing: reconnects fail as recoverable until the budget.
  auto with_descriptor = settings(R"(\\.\pipe\corvane-link-cvcli-nobody)", descriptor_path());
  const auto start = std::chrono::steady_clock::now();
  auto slow = broker_request(*with_descriptor, kOperationStatus, std::nullopt, std::nullopt);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().code(), ErrorCode::AUTH_BROKER_UNAVAILABLE);
  // The final message tells of the descriptor that could not be read, not of the pipe that could
  // not be opened: the reconnect's failure is the one reported.
  EXPECT_TRUE(
      slow.error().message().starts_with("无法连接 Corvane Zuro Broker：无法读取 Broker descriptor："))
      << slow.error().message();
  // The request may not give up before its 1200 ms are used, and has to end before 2000 ms.
  EXPECT_GE(elapsed, short_timings().retry_budget);
  EXPECT_LT(elapsed, short_timings().retry_budget + std::chrono::milliseconds(800));
}

TEST_F(BrokerClientTest, TransportRetriesPauseWithDoublingWaitsUntilTheBudget) {
  // Every attempt reaches a broker that hangs up without a word; every reconnect finds no
  // descriptor file. The pauses between attempts: 50, 100, 200, 200, ... ms (shortened schedule).
  FakeBroker broker(R"(\\.\pipe\corvane-link-cvcli-mute)");
  broker.respond([](const FakeBrokerRequest&) { return FakeBrokerAnswer::close_without_reply(); });
  auto link = settings(broker.endpoint(), descriptor_path());
  auto reply = broker_request(*link, kOperationStatus, std::nullopt, std::nullopt);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().code(), ErrorCode::AUTH_BROKER_UNAVAILABLE);
  const auto requests = broker.requests();
  // Leaving out the time of the exchanges, attempts start at 0, 50, 150, 350, 550, 750, 950 and
  // 1150 ms, which is eight within the 1200 ms budget. The range of 6 to 10 allows for a slow
  // machine. The lower bound also keeps the index i + 1 below within the list.
  ASSERT_GE(requests.size(), 6u);
  EXPECT_LE(requests.size(), 10u);
  const std::vector<int> expected = {50, 100, 200, 200};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Measured between arrivals at the broker, so a gap holds the pause and the time of the failed
    // exchange and reconnect. It can be longer than the pause but not shorter, hence the 250 ms
    // allowed on top only.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(requests[i + 1].received_at -
                                                                           requests[i].received_at);
    EXPECT_GE(gap.count(), expected[i]) << "pause " << i;
    EXPECT_LT(gap.count(), expected[i] + 250) << "pause " << i;
  }
}

TEST_F(BrokerClientTest, ConcurrentFailuresShareOneReconnect) {
  const std::string new_capability = testkit::test_capability('n');
  FakeBroker fresh(R"(\\.\pipe\corvane-link-cvcli-shared)");
  // The launch reply leads back to this same pipe with a new capability, so one fake broker plays
  // both the launcher and the session.
  fresh.respond([&](const FakeBrokerRequest& r) {
    if (r.operation() == "launch") return FakeBrokerAnswer::launch(r, fresh.endpoint(), new_capability);
    return FakeBrokerAnswer::token(r, std::string(kAudience), "t", in_seconds(600));
  });
  // Has to be in place before the threads start, as their first failure sends them to it.
  testkit::write_test_descriptor(descriptor_path(), fresh.endpoint(), testkit::test_capability('b'));
  // No broker listens on this pipe, so a caller that starts with the original session fails and
  // needs the reconnect.
  auto link = settings(R"(\\.\pipe\corvane-link-cvcli-gone)", descriptor_path());
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 4; ++i) {
    // The threads share one settings object, which is what lets them share its reconnect. They
    // capture locals by reference, so they must be joined before the test ends.
    callers.emplace_back([&] {
      if (broker_access_token(*link, "ocr", kAudience).ok()) ++succeeded;
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(succeeded.load(), 4);
  // Generation 1 shows that the session was replaced once for all four callers. The launch count
  // below confirms it from the broker's side: a second launch would give 2.
  EXPECT_EQ(link->snapshot().generation, 1u);
  std::size_t launches = 0;
  for (const auto& request : fresh.requests()) launches += request.operation() == "launch" ? 1 : 0;
  EXPECT_EQ(launches, 1u);
}

TEST_F(BrokerClientTest, RewrittenDescriptorIsFollowed) {
  const std::string new_capability = testkit::test_capability('n');
  FakeBroker fresh(R"(\\.\pipe\corvane-link-cvcli-fresh)");
  fresh.respond([&](const FakeBrokerRequest& r) {
    if (r.operation() == "launch")
      return FakeBrokerAnswer::launch(r, R"(\\.\pipe\corvane-link-cvcli-fresh)", new_capability);
    // Refuses a token request made with the old 'a' capability or the descriptor's 'b' one, so
    // success proves that the client took over the capability from the launch reply.
    if (r.capability() != new_capability) return FakeBrokerAnswer::error(r, "SESSION_CHANGED");
    return FakeBrokerAnswer::token(r, std::string(kAudience), "fresh-token", in_seconds(600));
  });
  testkit::write_test_descriptor(descriptor_path(), fresh.endpoint(), testkit::test_capability('b'));

  // The session still names the old pipe, which no longer exists.
  auto link = settings(R"(\\.\pipe\corvane-link-cvcli-stale)", descriptor_path());
  auto token = broker_access_token(*link, "ocr", kAudience);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->access_token, "fresh-token");
  EXPECT_EQ(link->snapshot().generation, 1u);
  EXPECT_EQ(link->snapshot().capability, new_capability);
  const auto requests = fresh.requests();
  // One launch and one token request. The first attempt went to the stale pipe and left no trace
  // here.
  ASSERT_EQ(requests.size(), 2u);
  // The launch line carries the descriptor's bootstrap capability instead of a session's, and its
  // keys stand in alphabetical order, unlike those of the token request.
  EXPECT_EQ(requests[0].line, R"({"bootstrap_capability":")" + testkit::test_capability('b') +
                                  R"(","operation":"launch","protocol_version":1,"request_id":")" +
                                  requests[0].request_id() + R"("})");
  EXPECT_TRUE(requests[0].request_id().starts_with("launcher_"));
  // "launcher_" takes 9 characters, which leaves 32 for the part after it.
  EXPECT_EQ(requests[0].request_id().size(), 41u);
}

TEST_F(BrokerClientTest, RefusedSessionReconnectsOnceThenGivesUp) {
  FakeBroker broker(R"(\\.\pipe\corvane-link-cvcli-changed)");
  // The launch succeeds, but requests are refused even with the new capability, so a client that
  // reconnected after every refusal would not come to an end by itself.
  broker.respond([&](const FakeBrokerRequest& r) {
    if (r.operation() == "launch")
      return FakeBrokerAnswer::launch(r, broker.endpoint(), testkit::test_capability('z'));
    return FakeBrokerAnswer::error(r, "SESSION_CHANGED");
  });
  testkit::write_test_descriptor(descriptor_path(), broker.endpoint(), testkit::test_capability('b'));
  auto link = settings(broker.endpoint(), descriptor_path());
  auto reply = broker_request(*link, kOperationStatus, std::nullopt, std::nullopt);
  ASSERT_FALSE(reply.ok());
  // The refusal's own mapped error is returned, not an "unavailable" one as after transport
  // failures, which are retried until the budget is used up.
  EXPECT_EQ(reply.error().code(), ErrorCode::AUTH_TOKEN_REFRESH_FAILED);
  EXPECT_EQ(broker.requests().size(), 3u);  // refusal, launch, refusal
  EXPECT_EQ(link->snapshot().generation, 1u);
}

TEST_F(BrokerClientTest, DescriptorChecks) {
  const auto path = descriptor_path();
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the byte count exact for the size checks below, and truncation removes the
  // previous case's text. The stream is a temporary, so the file is closed before the next
  // statement reads it.
  const auto write = [&](const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  };
  const std::string good_cap(43, 'b');
  // An unknown member such as "extra" is accepted, so a descriptor may carry more fields than this
  // client reads.
  write(R"({"protocol_version":1,"endpoint":"p","bootstrap_capability":")" + good_cap + R"(","extra":1})");
  EXPECT_TRUE(read_launcher_descriptor(path).ok());
  struct Case {
    std::string text;
    ErrorCode code;
    std::string message;
  };
  // The error code separates two situations. A descriptor that is readable but unsuitable, or too
  // large, is a protocol error. One that cannot be read as a whole counts as not fully written yet
  // and gives AUTH_BROKER_UNAVAILABLE. Version 2 falls into the first group, but 256 into the
  // second, together with the text that breaks off inside a key.
  const std::vector<Case> cases = {
      {R"({"protocol_version":2,"endpoint":"p","bootstrap_capability":")" + good_cap + "\"}",
       ErrorCode::AUTH_BROKER_PROTOCOL_ERROR, "Corvane Zuro Broker descriptor 不兼容"},
      {R"({"protocol_version":1,"endpoint":"  ","bootstrap_capability":")" + good_cap + "\"}",
       ErrorCode::AUTH_BROKER_PROTOCOL_ERROR, "Corvane Zuro Broker descriptor 不兼容"},
      {R"({"protocol_version":1,"endpoint":"p","bootstrap_capability":")" + std::string(42, 'b') + "\"}",
       ErrorCode::AUTH_BROKER_PROTOCOL_ERROR, "Corvane Zuro Broker descriptor 不兼容"},
      {R"({"protocol_version":256,"endpoint":"p","bootstrap_capability":")" + good_cap + "\"}",
       ErrorCode::AUTH_BROKER_UNAVAILABLE,
       "无法连接 Corvane Zuro Broker：Corvane Zuro Broker descriptor 尚未写入完整"},
      {R"({"protocol_version":1,"endp)", ErrorCode::AUTH_BROKER_UNAVAILABLE,
       "无法连接 Corvane Zuro Broker：Corvane Zuro Broker descriptor 尚未写入完整"},
      {std::string(kMaxDescriptorBytes + 1, ' '), ErrorCode::AUTH_BROKER_PROTOCOL_ERROR,
       "Corvane Zuro Broker descriptor 不合法"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto read = read_launcher_descriptor(path);
    ASSERT_FALSE(read.ok()) << c.message;
    EXPECT_EQ(read.error().code(), c.code);
    EXPECT_EQ(read.error().message(), c.message);
  }
  // A directory in place of the file is refused with the same message as an oversized descriptor.
  EXPECT_EQ(read_launcher_descriptor(path.parent_path()).error().message(),
            "Corvane Zuro Broker descriptor 不合法");
  // Exactly the largest size is read (and then refused for its content only).
  write(std::string(kMaxDescriptorBytes, ' '));
  EXPECT_EQ(read_launcher_descriptor(path).error().code(), ErrorCode::AUTH_BROKER_UNAVAILABLE);
}

TEST_F(BrokerClientTest, ALinkedDescriptorIsRefusedEvenWhenItLeadsToAGoodOne) {
  // The test has to create a real link, so it is skipped where that cannot be done.
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  const auto path = descriptor_path();
  std::filesystem::create_directories(path.parent_path());
  const auto target = path.parent_path() / "real_descriptor.json";
  std::ofstream(target, std::ios::binary | std::ios::trunc)
      << R"({"protocol_version":1,"endpoint":"p","bootstrap_capability":")" + std::string(43, 'b') + "\"}";
  // Reading the target directly succeeds first, so the refusal further down can only come from the
  // link.
  ASSERT_TRUE(read_launcher_descriptor(target).ok());
  const auto link = path.parent_path() / "linked_descriptor.json";
  ASSERT_TRUE(platform::testing::make_symlink(target, link).ok());
  auto linked = read_launcher_descriptor(link);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code(), ErrorCode::AUTH_BROKER_PROTOCOL_ERROR);
  EXPECT_EQ(linked.error().message(), "Corvane Zuro Broker descriptor 不合法");
}

}  // namespace
}  // namespace corvane::cvcli::auth
