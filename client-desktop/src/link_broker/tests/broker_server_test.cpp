// The broker as its clients meet it: the descriptor, the pipe (also from an outside client and
// from another user), the checks of each operation, token requests answered by the interface's
// stand-in, the listener's restart and the bounds on idle and oversized connections.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>

#include "broker_fixture.h"
#include "platform/file_faults.h"
#include "platform/testing/eventually.h"
#include "platform/testing/program_run.h"
#include "platform/testing/wine.h"

namespace corvane::client {
namespace {

using testing::BrokerFixture;
using testing::ClientExchange;
using testing::pipe_exchange;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using platform::testing::ProgramRun;
using platform::testing::run_program;

// Runs the client as a separate program, so the pipe's access rules and line format are met by
// code that shares nothing with the broker. The other tests use the in-process `pipe_exchange`,
// which is quicker to arrange.
class BrokerServerTest : public BrokerFixture {
 protected:
  // An outside client of the waiting instance, not this code base's pipe client: socat on the
  // stand-in's socket, on Windows a plain Win32 client (tests/peer). It writes `input`, prints
  // what the broker answers and ends when the broker closes, within `seconds`. With
  // `other_account`, it connects as another account: the user "nobody" through setpriv here, the
  // anonymous account on Windows.
  ProgramRun outside_client(const std::string& input, int seconds, bool other_account = false) const {
    const std::string instance = waiting_instance();
    // A fatal assertion cannot be used in a function that returns a value, so an empty name is
    // only recorded and the run goes on.
    EXPECT_FALSE(instance.empty());
#ifdef _WIN32
    std::vector<std::string> args = {std::to_string(seconds), instance};
    // The option goes before the seconds and the pipe name.
    if (other_account) args.insert(args.begin(), "--anonymous");
    return run_program(PIPE_PEER_BINARY, args, input);
#else
    // The input ends at once, and `-t` is how long socat then keeps waiting for the other side.
    // Its default of half a second could cut the answer off on a slow machine.
    std::vector<std::string> args = {"-t", std::to_string(seconds), "-", "UNIX-CONNECT:" + instance};
    if (!other_account) return run_program(SOCAT_BINARY, args, input);
    // setpriv takes its own options first, then the program to run, so these go in front of
    // socat's arguments. It wants to be told what to do with the supplementary groups when the
    // group changes, hence `--clear-groups`. Changing the user at all needs a privileged test run.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", SOCAT_BINARY});
    return run_program("/usr/bin/setpriv", args, input);
#endif
  }
};

TEST_F(BrokerServerTest, DescriptorIsThePrivateCompactRecordAndAnOutsideClientLaunchesThroughThePipe) {
  ASSERT_TRUE(start());
  auto text = platform::read_file_bounded(descriptor_path(), 4096);
  ASSERT_TRUE(text) << text.error().message();
  // The expected text is put together from the live state and compared byte for byte. The prefix
  // is written out with its JSON escapes; only the random part comes from `endpoint`, and it holds
  // nothing that needs escaping.
  EXPECT_EQ(*text, R"({"protocol_version":1,"endpoint":"\\\\.\\pipe\\corvane-link-cvcli-)" +
                       broker_->endpoint.substr(kBrokerPipePrefix.size()) + R"(","bootstrap_capability":")" +
                       broker_->bootstrap_capability + R"("})");
  auto metadata = platform::file_metadata(descriptor_path());
  ASSERT_TRUE(metadata);
  // The mask keeps the permission bits and drops the file type. 0600 lets the owner alone read the
  // bootstrap capability, which is all a program needs to launch a session.
  EXPECT_EQ(metadata->mode & 0777, 0600u);

  // The newline at the end completes the request.
  const std::string launch_line = R"({"protocol_version":1,"request_id":"outside-1","operation":"launch",)"
                                  R"("bootstrap_capability":")" +
                                  broker_->bootstrap_capability + "\"}\n";
  const ProgramRun run = outside_client(launch_line, 5);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("\n")) << run.out;
  const OrderedJson reply = OrderedJson::parse(run.out);
  // Five members are the four checked below and the protocol version, so an extra member in the
  // launch reply fails here.
  EXPECT_EQ(reply.size(), 5u) << run.out;
  EXPECT_EQ(reply["request_id"], "outside-1");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["endpoint"], broker_->endpoint);
  EXPECT_TRUE(std::regex_match(reply["capability"].get<std::string>(), std::regex("[0-9a-f]{96}")));
}

TEST_F(BrokerServerTest, AnotherUserCannotConnect) {
  CORVANE_SKIP_UNDER_WINE("wine does not enforce access-control lists (and runs every program as one user)");
  ASSERT_TRUE(start());
  // The connection itself has to fail, so the content sent does not matter. `{}` would not be a
  // usable request in any case.
  const ProgramRun run = outside_client("{}\n", 2, true);
  EXPECT_NE(run.exit_code, 0);
#ifdef _WIN32
  // Windows error 5 is access denied. Checking for it tells a refusal from a pipe that was not
  // there.
  EXPECT_NE(run.err.find("CreateFileW failed: error 5"), std::string::npos) << run.err;
#else
  EXPECT_NE(run.err.find("Permission denied"), std::string::npos) << run.err;
#endif
  EXPECT_EQ(run.out, "");
  // The broker's own user is still served.
  EXPECT_FALSE(launch().empty());
}

// The replies show which check comes first when several would fail. The session is looked at
// before the operation name, so an unknown operation without a session gets SESSION_CHANGED and
// not PROTOCOL_ERROR. Signed out is reported before disconnected, as the first token request
// shows, where both hold.
TEST_F(BrokerServerTest, EachOperationChecksInItsOrder) {
  ASSERT_TRUE(start());
  const std::string capability = launch();
  const std::string ocr_audience = "https://api.corvane.ai/my-ocr-app";
  struct Case {
    const char* name;
    // Runs just before the request on the one broker that all cases share, so its effect lasts:
    // the cases after the sign-in stay signed in, and those after `set_connected(true)` stay
    // connected. Moving a case can change its reply.
    std::function<void()> arrange;
    OrderedJson request;
    std::string reply;
  };
  // Begins right after the quoted request id and stops inside the value of `code`; each case adds
  // the code, the message and the closing braces.
  const std::string error_tail = R"(,"success":false,"error":{"code":")";
  // Replies carry version 1 even to a request of version 2, and an id of 129 bytes is repeated
  // whole although it is the reason for the refusal. A launch is judged by its bootstrap
  // capability alone: the valid session it also carries does not help it.
  const std::vector<Case> cases = {
      {"status while signed out and disconnected",
       [] {},
       {{"protocol_version", 1}, {"request_id", "s1"}, {"operation", "status"}, {"capability", capability}},
       R"({"protocol_version":1,"request_id":"s1","success":true,"connected":false,"authenticated":false})"},
      {"token while signed out and disconnected", [] {}, token_request("t1", capability),
       R"({"protocol_version":1,"request_id":"t1")" + error_tail +
           R"(LINK_NOT_LOGGED_IN","message":"Corvane Zuro is not logged in"}})"},
      {"token while signed in and disconnected", [this] { sign_in("user-a"); },
       token_request("t2", capability),
       R"({"protocol_version":1,"request_id":"t2")" + error_tail +
           R"(LINK_NOT_CONNECTED","message":"Corvane Zuro is not connected"}})"},
      {"status signed in and connected",
       [this] { set_connected(true); },
       {{"protocol_version", 1}, {"request_id", "s2"}, {"operation", "status"}, {"capability", capability}},
       R"({"protocol_version":1,"request_id":"s2","success":true,"connected":true,"authenticated":true})"},
      {"another service's audience", [] {},
       token_request("t3", capability, "ocr", "https://asr.corvane.ai/api"),
       R"({"protocol_version":1,"request_id":"t3")" + error_tail +
           R"(AUDIENCE_NOT_ALLOWED","message":"Service audience is not allowed"}})"},
      {"no service",
       [] {},
       {{"protocol_version", 1},
        {"request_id", "t4"},
        {"operation", "get_access_token"},
        {"capability", capability},
        {"audience", ocr_audience}},
       R"({"protocol_version":1,"request_id":"t4")" + error_tail +
           R"(AUDIENCE_NOT_ALLOWED","message":"Service audience is not allowed"}})"},
      {"a capability never issued", [] {}, token_request("t5", std::string(96, 'a')),
       R"({"protocol_version":1,"request_id":"t5")" + error_tail +
           R"(SESSION_CHANGED","message":"Zuro session changed"}})"},
      {"an unknown operation with a valid session",
       [] {},
       {{"protocol_version", 1}, {"request_id", "u1"}, {"operation", "refresh"}, {"capability", capability}},
       R"({"protocol_version":1,"request_id":"u1")" + error_tail +
           R"(PROTOCOL_ERROR","message":"Unsupported Broker operation"}})"},
      {"an unknown operation without a session",
       [] {},
       {{"protocol_version", 1}, {"request_id", "u2"}, {"operation", "refresh"}},
       R"({"protocol_version":1,"request_id":"u2")" + error_tail +
           R"(SESSION_CHANGED","message":"Zuro session changed"}})"},
      {"protocol version 2",
       [] {},
       {{"protocol_version", 2}, {"request_id", "v2"}, {"operation", "status"}, {"capability", capability}},
       R"({"protocol_version":1,"request_id":"v2")" + error_tail +
           R"(PROTOCOL_ERROR","message":"Invalid Broker request"}})"},
      {"a request id of 129 bytes",
       [] {},
       {{"protocol_version", 1}, {"request_id", std::string(129, 'r')}, {"operation", "status"}},
       R"({"protocol_version":1,"request_id":")" + std::string(129, 'r') + "\"" + error_tail +
           R"(PROTOCOL_ERROR","message":"Invalid Broker request"}})"},
      {"launch with another bootstrap capability",
       [] {},
       {{"protocol_version", 1},
        {"request_id", "l1"},
        {"operation", "launch"},
        {"bootstrap_capability", std::string(96, 'b')},
        {"capability", capability}},
       R"({"protocol_version":1,"request_id":"l1")" + error_tail +
           R"(SESSION_CHANGED","message":"Zuro session changed"}})"},
  };
  for (const Case& c : cases) {
    c.arrange();
    // A sign-in ends the sessions taken before it: requests carrying the session take a fresh one.
    OrderedJson sent = c.request;
    // Only requests with the first capability are changed. The invented one and the missing one
    // must arrive as they are, and `value` gives "" for a request without the member. The launch
    // comes after `arrange`, so the new session belongs to the sign-in just made.
    if (sent.value("capability", "") == capability) sent["capability"] = launch();
    ClientExchange seen = pipe_exchange(broker_->endpoint, sent.dump() + "\n");
    EXPECT_FALSE(seen.failure) << c.name << ": " << (seen.failure ? seen.failure->message() : "");
    // The comparison includes the newline that ends the reply.
    EXPECT_EQ(seen.reply, c.reply + "\n") << c.name;
  }
  // Every refusal is in the log with the operation (the broker's own names only) and its code;
  // no capability ever is.
  const std::string log = log_text();
  for (const std::string line :
       {R"(operation="get_access_token" code="LINK_NOT_LOGGED_IN")",
        R"(operation="get_access_token" code="AUDIENCE_NOT_ALLOWED")",
        R"(operation="unsupported" code="PROTOCOL_ERROR")", R"(operation="launch" code="SESSION_CHANGED")"}) {
    EXPECT_NE(log.find("cvcli Broker refused a request " + line), std::string::npos) << line << "\n" << log;
  }
  // Two cases sent "refresh", yet the log has only "unsupported": text chosen by the client is not
  // copied into it.
  EXPECT_EQ(log.find(R"(operation="refresh")"), std::string::npos) << log;
  EXPECT_EQ(log.find(capability), std::string::npos);
  EXPECT_EQ(log.find(broker_->bootstrap_capability), std::string::npos);
}

// A session belongs to the sign-in it was taken in: a session taken signed out and used while
// alice was signed in must not go on answering for bob after alice's logout and bob's sign-in,
// nor one of alice's after she signed in again; a renewal of her tokens is no sign-in.
TEST_F(BrokerServerTest, EverySignInAndLogoutEndsTheSessionsTakenBeforeIt) {
  ASSERT_TRUE(start());
  // Status answers in every sign-in state, signed out included, so an error here can only come
  // from the session.
  const auto status_of = [this](const std::string& capability) {
    return request(
        {{"protocol_version", 1}, {"request_id", "s"}, {"operation", "status"}, {"capability", capability}});
  };
  // A reply without an error becomes "answered", which no expected code equals, so a session that
  // wrongly still works fails the comparison.
  const auto code_of = [](const OrderedJson& answer) -> std::string {
    return answer.contains("error") ? answer["error"].value("code", "") : "answered";
  };
  // Stands for a logout: the generation moves on and the token goes. The generation is what ends
  // sessions here, since a token that merely disappears looks the same as an expired one.
  const auto log_out = [this] {
    state_->auth_generation.fetch_add(1);
    **state_->access_token_cell->lock() = std::nullopt;
  };
  const std::string taken_signed_out = launch();
  EXPECT_EQ(status_of(taken_signed_out)["success"], true) << "in the sign-in state it was taken in";

  // Taken while alice is signed in, the next session must outlast her renewal below but not her
  // second sign-in.
  sign_in("alice");
  const std::string of_alice = launch();
  EXPECT_EQ(status_of(of_alice)["authenticated"], true);
  const OrderedJson after_sign_in = status_of(taken_signed_out);
  EXPECT_EQ(code_of(after_sign_in), "SESSION_CHANGED") << "the sign-in ended it: " << after_sign_in.dump();
  renew_tokens("alice");
  EXPECT_EQ(status_of(of_alice)["authenticated"], true) << "the renewal kept alice's session";
  sign_in("alice");
  const OrderedJson after_sign_in_again = status_of(of_alice);
  EXPECT_EQ(code_of(after_sign_in_again), "SESSION_CHANGED")
      << "her sign-in again ended it: " << after_sign_in_again.dump();
  const std::string of_alice_again = launch();
  EXPECT_EQ(status_of(of_alice_again)["authenticated"], true);

  log_out();
  // Taken between the logout and bob's sign-in, so it belongs to neither user. It is first used
  // after bob has signed in, where it must fail.
  const std::string after_logout = launch();
  EXPECT_EQ(code_of(status_of(of_alice_again)), "SESSION_CHANGED") << "the logout ended alice's session";
  sign_in("bob");
  // The sessions that had already ended are tried again to show that bob's sign-in does not revive
  // them. The map walks them by name, not in the order written, which makes no difference here.
  for (const auto& [name, capability] :
       std::map<std::string, std::string>{{"taken signed out", taken_signed_out},
                                          {"alice's first", of_alice},
                                          {"alice's second", of_alice_again},
                                          {"taken after the logout", after_logout}}) {
    const OrderedJson answer = status_of(capability);
    EXPECT_EQ(code_of(answer), "SESSION_CHANGED") << name << " session answered for bob: " << answer.dump();
  }
  EXPECT_EQ(status_of(launch())["authenticated"], true) << "bob's own session works";
}

TEST_F(BrokerServerTest, ATokenComesFromTheInterfaceAndEachRequestIsAnsweredOnce) {
  ASSERT_TRUE(start());
  sign_in("user-a");
  // Has to come before the launch: a session is tied to the generation it was taken in, and the
  // event below must report this same 7.
  state_->auth_generation.store(7);
  const std::string capability = launch();
  set_connected(true);
  OrderedJson asked = token_request("broker_1", capability);
  // 64 hex digits in upper case are valid and reach the interface unchanged.
  asked["rejected_token_sha256"] = std::string(64, 'A');
  // The request blocks until the interface answers, so it runs on its own thread while this one
  // plays the interface. The lambda refers to `asked`, which must not change before `reply.get()`
  // has returned.
  auto reply = std::async(std::launch::async, [&] { return request(asked); });
  const shell::Json event = next_token_request();
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event.dump(),
            R"({"requestId":"broker_1","service":"ocr","audience":"https://api.corvane.ai/my-ocr-app",)"
            R"("authGeneration":7,"rejectedTokenSha256":")" +
                std::string(64, 'A') + "\"}");
  // The spaces around the token are kept all the way to the client; only a token that is entirely
  // blank is refused.
  OrderedJson answer = token_answer(event, " token-for-ocr ");
  // 4102444800 is midnight UTC on 1 January 2100.
  answer["expiresAt"] = 4102444800;
  EXPECT_EQ(complete(answer), "");
  EXPECT_EQ(reply.get().dump(),
            R"({"protocol_version":1,"request_id":"broker_1","success":true,"connected":true,)"
            R"("authenticated":true,"audience":"https://api.corvane.ai/my-ocr-app",)"
            R"("access_token":" token-for-ocr ","expires_at":"2100-01-01T00:00:00+00:00"})");
  // The first answer took the request out of the pending ones, so the same answer finds nothing
  // the second time.
  EXPECT_EQ(complete(answer), "BROKER_REQUEST_NOT_PENDING");

  // A rejected-token hash that is not 64 hex digits reaches the interface as null.
  for (const std::string& hash : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    // The id can be used again in each round because the round before was answered and is no
    // longer pending.
    asked = token_request("broker_2", capability);
    asked["rejected_token_sha256"] = hash;
    reply = std::async(std::launch::async, [&] { return request(asked); });
    const shell::Json later = next_token_request();
    EXPECT_TRUE(later["rejectedTokenSha256"].is_null()) << hash;
    EXPECT_EQ(complete(token_answer(later, "t")), "");
    EXPECT_EQ(reply.get()["success"], true);
  }
}

// Two results are checked for each answer: what the interface's own call returns, and the code the
// client receives. They can differ: a useless token is accepted from the interface with "" while
// the client is told TOKEN_RESPONSE_INVALID.
TEST_F(BrokerServerTest, WhatTheInterfaceAnswersDecidesWhatTheClientGets) {
  ASSERT_TRUE(start());
  sign_in("user-a");
  const std::string capability = launch();
  set_connected(true);
  // Read once before the cases, so when it is used as an expiry it lies at or before the current
  // second and has passed.
  const auto now = static_cast<std::int64_t>(unix_time_now());
  struct Case {
    const char* name;
    std::function<void(OrderedJson&)> shape;
    std::string command_result;
    std::string code;
  };
  // An error code wins over a token in the same answer. The tunnel case leaves the answer alone
  // and changes the state, showing that the connection is looked at again after the answer
  // arrives. The case with another sign-in has to stay last: the generation it raises would end
  // the session in `capability`, and a later request would not reach the interface.
  const std::vector<Case> cases = {
      {"expiry of the current second", [&](OrderedJson& a) { a["expiresAt"] = now; }, "",
       "TOKEN_RESPONSE_INVALID"},
      {"expiry beyond the year 262143", [](OrderedJson& a) { a["expiresAt"] = 8210298412800; }, "",
       "TOKEN_RESPONSE_INVALID"},
      {"blank token", [](OrderedJson& a) { a["token"] = " \t"; }, "", "TOKEN_RESPONSE_INVALID"},
      {"token without expiry", [](OrderedJson& a) { a.erase("expiresAt"); }, "", "TOKEN_RESPONSE_INVALID"},
      {"token with an error code", [](OrderedJson& a) { a["errorCode"] = "LINK_REAUTH_REQUIRED"; }, "",
       "LINK_REAUTH_REQUIRED"},
      {"unknown error code",
       [](OrderedJson& a) {
         // The right side is built in full before the assignment, so it can still read the old
         // members. The token and its expiry are gone afterwards.
         a = {{"requestId", a["requestId"]},
              {"errorCode", "link_not_connected"},
              {"expectedAuthGeneration", a["expectedAuthGeneration"]}};
       },
       "", "TOKEN_REFRESH_FAILED"},
      {"tunnel dropped meanwhile", [this](OrderedJson&) { set_connected(false); }, "", "LINK_NOT_CONNECTED"},
      {"another sign-in meanwhile", [this](OrderedJson&) { state_->auth_generation.fetch_add(1); },
       "AUTH_OPERATION_STALE", "SESSION_CHANGED"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Undoes the tunnel case, which leaves the broker disconnected.
    set_connected(true);
    const std::string id = "case_" + std::to_string(++n);
    auto reply = std::async(std::launch::async, [&] { return request(token_request(id, capability)); });
    const shell::Json event = next_token_request();
    ASSERT_FALSE(event.is_null()) << c.name;
    OrderedJson answer = token_answer(event, "tok");
    c.shape(answer);
    EXPECT_EQ(complete(answer), c.command_result) << c.name;
    const OrderedJson got = reply.get();
    EXPECT_EQ(got["error"]["code"], c.code) << c.name << ": " << got.dump();
    // The message is the same for all these failures; only the code tells the client what
    // happened.
    EXPECT_EQ(got["error"]["message"], "Unable to obtain service token") << c.name;
    // Even an answer turned down as stale uses the request up, so it cannot be answered a second
    // time.
    EXPECT_EQ(complete(answer), "BROKER_REQUEST_NOT_PENDING") << c.name;
  }
}

class BrokerSilenceTest : public BrokerFixture {
 protected:
  // The timings function is static because it runs before the base, and so this object, has been
  // constructed.
  BrokerSilenceTest() : BrokerFixture(silent_timings()) {}
  static LinkBrokerTimings silent_timings() {
    LinkBrokerTimings timings = short_timings();
    // Short enough for a test to sit out. Other fixtures leave these waits alone, as their tests
    // need time to answer.
    timings.token_wait = 300ms;
    timings.llm_refresh_wait = 300ms;
    return timings;
  }
};

TEST_F(BrokerSilenceTest, NoAnswerInTimeFailsTheRequestAndALateAnswerIsNotPending) {
  ASSERT_TRUE(start());
  sign_in("user-a");
  const std::string capability = launch();
  set_connected(true);
  const auto started = std::chrono::steady_clock::now();
  const OrderedJson reply = request(token_request("broker_late", capability));
  // Only a lower bound is checked, so a slow machine cannot fail it. The clock starts before the
  // request and therefore covers the whole wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(reply["error"].dump(),
            R"({"code":"TOKEN_REFRESH_FAILED","message":"Service token request timed out"})");
  // The event was sent when the request began and is fetched only now, after the client has been
  // told of the timeout. Timing out must also have dropped the pending entry, or the late answer
  // would be accepted.
  const shell::Json event = next_token_request();
  EXPECT_EQ(complete(token_answer(event, "tok")), "BROKER_REQUEST_NOT_PENDING");
}

// The limit of 64 is shared by client requests and the model proxy's refresh. The test fills it,
// tries one more of each kind, then frees one place to tell a full registry from a repeated id.
TEST_F(BrokerServerTest, The65thPendingRequestIsRefusedAsIsARepeatedId) {
  ASSERT_TRUE(start());
  sign_in("user-a");
  const std::string capability = launch();
  set_connected(true);
  std::vector<std::future<OrderedJson>> waiting;
  for (int i = 0; i < 64; ++i) {
    // `i` is captured by value, because the loop changes it while the threads are starting.
    waiting.push_back(std::async(std::launch::async, [this, i, capability] {
      return request(token_request("p" + std::to_string(i), capability));
    }));
  }
  // The threads reach the broker in no fixed order, so events are found by request id. Receiving
  // all 64 also proves that every request is pending before the next one is tried.
  std::map<std::string, shell::Json> events;
  for (int i = 0; i < 64; ++i) {
    shell::Json event = next_token_request();
    ASSERT_FALSE(event.is_null()) << i;
    events[event["requestId"].get<std::string>()] = event;
  }
  const std::string unavailable = R"({"code":"BROKER_UNAVAILABLE","message":"Zuro Broker is unavailable"})";
  EXPECT_EQ(request(token_request("p64", capability))["error"].dump(), unavailable);

  // The model proxy's refresh finds the registry full too.
  asio::io_context io;
  std::optional<Status> refresh;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { refresh = co_await request_llm_token_refresh(app_); },
      asio::detached);
  io.run();
  // The outer test shows that the coroutine finished, the inner one that it failed. With the
  // registry full it is refused without waiting for the interface.
  ASSERT_TRUE(refresh && !*refresh);
  EXPECT_EQ(refresh->error().message(), "BROKER_UNAVAILABLE");

  // One answered: room for one more, but not under an id that is still pending.
  EXPECT_EQ(complete(token_answer(events.at("p0"), "tok")), "");
  EXPECT_EQ(waiting[0].get()["success"], true);
  // 63 requests are pending now, so there is room, and the refusal can only come from the id p1
  // still being in use.
  EXPECT_EQ(request(token_request("p1", capability))["error"].dump(), unavailable);
  // Answers the remaining 63 so that their threads can end. The unknown code "x" turns into
  // TOKEN_REFRESH_FAILED for each.
  for (int i = 1; i < 64; ++i) {
    const shell::Json& event = events.at("p" + std::to_string(i));
    EXPECT_EQ(complete({{"requestId", event["requestId"]},
                        {"errorCode", "x"},
                        {"expectedAuthGeneration", event["authGeneration"]}}),
              "");
  }
  // Starts at 1 because a future gives its result once, and the first was read above.
  for (std::size_t i = 1; i < waiting.size(); ++i) {
    EXPECT_EQ(waiting[i].get()["error"]["code"], "TOKEN_REFRESH_FAILED");
  }
}

TEST_F(BrokerServerTest, TheModelProxyRefreshWaitsForTheInterfaceInTheSameSignIn) {
  ASSERT_TRUE(start());
  // The first pass answers through the interface's call. The second goes around it to reach the
  // check made by the waiting side.
  for (const bool signed_in_again : {false, true}) {
    // The waiting side's context outlives every reply slot made on it (the test holds one below);
    // a slot must never outlive the context it was made on.
    auto io = std::make_shared<asio::io_context>();
    auto refreshed = std::async(std::launch::async, [this, io] {
      std::optional<Status> outcome;
      asio::co_spawn(
          *io, [&]() -> asio::awaitable<void> { outcome = co_await request_llm_token_refresh(app_); },
          asio::detached);
      io->run();
      // A coroutine that never stored an outcome shows up as a failure and not as an empty
      // optional being read.
      return outcome.value_or(Status(Error("not run")));
    });
    const shell::Json event = next_token_request();
    ASSERT_FALSE(event.is_null());
    // The broker makes this id itself: a fixed prefix and a version 4 UUID, here with its hyphens,
    // unlike the pipe names and capabilities.
    EXPECT_TRUE(std::regex_match(
        event["requestId"].get<std::string>(),
        std::regex("llm-refresh-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(event["service"], "llm-recovery");
    // There is no audience for this service, so the event carries an empty text. In the first pass
    // the event arrives with nobody signed in and no connection, which would have stopped a
    // client's token request.
    EXPECT_EQ(event["audience"], "");
    EXPECT_TRUE(event["rejectedTokenSha256"].is_null());
    if (!signed_in_again) {
      set_connected(true);
      EXPECT_EQ(complete(token_answer(event, "tok")), "");
      const Status outcome = refreshed.get();
      EXPECT_TRUE(outcome) << outcome.error().message();
      continue;
    }
    // A token reaches the waiting proxy after the user signed in again.
    std::optional<PendingTokenRequest> taken;
    {
      // The entry is taken out by hand so that the test owns the reply slot. The inner block
      // releases the registry before the reply is sent.
      auto held = broker_->token_requests.lock();
      auto found = (*held)->find(event["requestId"].get<std::string>());
      ASSERT_NE(found, (*held)->end());
      // The value is moved out first, since erasing the entry destroys what is left in it.
      taken = std::move(found->second);
      (*held)->erase(found);
    }
    state_->auth_generation.fetch_add(1);
    // Sent straight into the slot, because `complete` would have turned the answer down as stale.
    // The waiting side gets a good token and must notice by itself that the generation has changed
    // since it asked.
    taken->reply.send(IssuedToken{"tok", static_cast<std::int64_t>(unix_time_now()) + 3600});
    const Status outcome = refreshed.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message(), "SESSION_CHANGED");
  }
}

TEST_F(BrokerServerTest, AListenerFailureRewritesTheSameDescriptorAndServesAgainAfterThePause) {
  ASSERT_TRUE(start());
  const std::string before = *platform::read_file_bounded(descriptor_path(), 4096);
  const std::string capability = launch();
  // With the file gone, finding it later proves that the restart wrote it.
  ASSERT_TRUE(platform::remove_file(descriptor_path()));
  // The next instance, created right after the coming connection, fails once.
  platform::ScopedFileFault fault(
      platform::FileFault{platform::FileOp::pipe_create, broker_->endpoint.substr(9), 5, 1});
  (void)launch();
  const auto failed_at = std::chrono::steady_clock::now();
  ClientExchange first_after;
  for (;;) {
    first_after = pipe_exchange(broker_->endpoint, "");
    // While the listener pauses, the name does not exist and opening it gives file not found.
    // Anything else ends the polling, be it success or a different failure.
    if (!first_after.failure || !first_after.failure->is_os(platform::os_error::kFileNotFound)) break;
    ASSERT_LT(std::chrono::steady_clock::now() - failed_at, 5s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, 250ms);
  // Makes sure the failure was really provoked; without it the test could pass with no restart at
  // all.
  EXPECT_EQ(fault.hits(), 1);
  auto after = platform::read_file_bounded(descriptor_path(), 4096);
  ASSERT_TRUE(after) << "the descriptor was not written again";
  // The same text means the same endpoint and bootstrap capability, so a client that read the
  // descriptor before the restart can go on using it.
  EXPECT_EQ(*after, before);
  // Sessions issued before the restart are still good.
  const OrderedJson status = request(
      {{"protocol_version", 1}, {"request_id", "s"}, {"operation", "status"}, {"capability", capability}});
  EXPECT_EQ(status["success"], true) << status.dump();
}

TEST_F(BrokerServerTest, ARestartWhileAConnectionWaitsForItsTokenServesAtOnceAfterThePause) {
  ASSERT_TRUE(start());
  sign_in("user-a");
  const std::string capability = launch();
  set_connected(true);
  // Set only after the launch, so that the connection of the held request is the one whose
  // follow-up instance fails.
  std::optional<platform::ScopedFileFault> fault;
  // `substr(9)` cuts off the nine characters of the pipe namespace, two backslashes, a dot, a
  // backslash, `pipe` and a backslash, and leaves the bare name that the fault is matched against.
  fault.emplace(platform::FileFault{platform::FileOp::pipe_create, broker_->endpoint.substr(9), 5, 1});
  auto waiting = std::async(std::launch::async, [&] { return request(token_request("held", capability)); });
  const shell::Json event = next_token_request();
  ASSERT_FALSE(event.is_null());
  // The held connection keeps an instance of the name; the listener must still come back.
  const auto started = std::chrono::steady_clock::now();
  OrderedJson status;
  // Failures are expected during the pause and are simply retried. If none of the attempts
  // succeeds, `status` stays null and the check after the loop fails.
  while (std::chrono::steady_clock::now() - started < 3s) {
    ClientExchange seen = pipe_exchange(
        broker_->endpoint,
        OrderedJson{
            {"protocol_version", 1}, {"request_id", "s"}, {"operation", "status"}, {"capability", capability}}
                .dump() +
            "\n");
    if (!seen.failure) {
      status = OrderedJson::parse(seen.reply);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status["success"], true) << status.dump();
  // The held connection was not cut by the restart: its request is still pending and its client
  // gets the token.
  EXPECT_EQ(complete(token_answer(event, "tok")), "");
  EXPECT_EQ(waiting.get()["access_token"], "tok");
}

TEST_F(BrokerServerTest, IdleAndUnendedConnectionsAreClosedAfterTheReadBound) {
  ASSERT_TRUE(start());
  // Nothing sent: the connection is closed after the read bound.
  const auto started = std::chrono::steady_clock::now();
  // The exchange's own limit of 5 s lies above the 4 s allowed below, so an end in time must come
  // from the broker.
  ClientExchange idle = pipe_exchange(broker_->endpoint, "", 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  // Being closed by the broker is an ordinary end with an empty reply, not a failure. The message
  // is read only if the check fails, so `failure` is set whenever it is used.
  EXPECT_FALSE(idle.failure) << idle.failure->message();
  EXPECT_EQ(idle.reply, "");
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 4s);
  // A request whose line never ends is not answered either.
  ClientExchange unended = pipe_exchange(broker_->endpoint, "{\"protocol_version\":1", 5s);
  EXPECT_FALSE(unended.failure) << unended.failure->message();
  EXPECT_EQ(unended.reply, "");
}

// The largest request has to arrive whole within the read bound, which the short bound of the
// other tests does not leave room for on a loaded machine (under wine a pipe moves it in 8 KiB
// round trips through the server).
class BrokerRequestSizeTest : public BrokerFixture {
 protected:
  // Only the read bound is raised; the other timings stay short.
  BrokerRequestSizeTest() : BrokerFixture(unhurried_timings()) {}
  static LinkBrokerTimings unhurried_timings() {
    LinkBrokerTimings timings = short_timings();
    timings.request_read_timeout = platform::testing::kEventWait;
    return timings;
  }
};

TEST_F(BrokerRequestSizeTest, OversizedAndMalformedRequestsGetNoAnswer) {
  ASSERT_TRUE(start());
  const std::string capability = launch();
  const std::string status = OrderedJson{
      {"protocol_version", 1},
      {"request_id", "s"},
      {"operation", "status"},
      {"capability", capability}}.dump();
  // Spaces after the object are valid JSON whitespace, so they enlarge the request without
  // changing it. The 1 taken off leaves room for the newline, which counts towards the limit:
  // 1048576 bytes in all is accepted, and the 1048577 tried below is not.
  const std::string padded = status + std::string(1048576 - status.size() - 1, ' ') + "\n";
  ASSERT_EQ(padded.size(), 1048576u);
  EXPECT_TRUE(pipe_exchange(broker_->endpoint, padded)
                  .reply.starts_with(R"({"protocol_version":1,"request_id":"s","success":true)"));
  // Refused at once: the exchange's own bound is far below the read bound.
  for (const std::string& refused : {status + std::string(1048577 - status.size() - 1, ' ') + "\n",
                                     std::string("\n"), status + " " + status + "\n"}) {
    // No failure and an empty reply together mean that the broker closed the connection, not that
    // the exchange ran out of time.
    ClientExchange seen = pipe_exchange(broker_->endpoint, refused);
    EXPECT_FALSE(seen.failure) << refused.substr(0, 60) << ": " << seen.failure->message();
    EXPECT_EQ(seen.reply, "") << refused.substr(0, 60);
  }
  // Each connection closed without an answer is in the log with its reason.
  const std::string log = log_text();
  const std::string closed =
      "WARN corvane_vpn_client_lib::link_broker: cvcli Broker connection closed without a response ";
  // The log tells a request of the wrong size from one that is not a single JSON object, while the
  // client sees the same silence for both.
  EXPECT_NE(log.find(closed + R"(error="Invalid Broker request size")"), std::string::npos) << log;
  EXPECT_NE(log.find(closed + R"(error="Invalid Broker request JSON")"), std::string::npos) << log;
  // Two lines at once: only the first is answered; a request ended by the stream's end counts.
  const ClientExchange two = pipe_exchange(broker_->endpoint, status + "\n" + status + "\n");
  EXPECT_EQ(std::count(two.reply.begin(), two.reply.end(), '\n'), 1) << two.reply;
}

// Uses no fixture, because the data folder has to be unusable before the broker starts. Writing
// the descriptor comes before creating the pipe, so a failed write must leave neither a listener
// nor a pipe name behind.
TEST(BrokerStart, ADescriptorThatCannotBeWrittenFailsTheStartAndNoPipeIsCreated) {
  platform::testing::TempFolder folder;
  platform::testing::ScopedEnv env;
  platform::testing::ScopedObjectNamespace pipes;
  // The data folder's place is taken by a file.
  ASSERT_TRUE(platform::create_dir_all(folder.path() / "Roaming"));
  // A file with the folder's name prevents a folder from being made there.
  ASSERT_TRUE(platform::write_file(folder.path() / "Roaming" / "ai.corvane.vpn", "x"));
  env.set("APPDATA", (folder.path() / "Roaming").string());
  // Unset so that the value from the machine running the test plays no part.
  env.set("LOCALAPPDATA", std::nullopt);
  shell::testing::RecordingApp app;
  auto broker = new_broker_state();
  asio::io_context io;
  const Status started = start_link_broker(app, broker, io.get_executor());
  ASSERT_FALSE(started);
  // `poll` runs whatever is ready and returns how many handlers ran; 0 means that nothing had been
  // queued on this context.
  EXPECT_EQ(io.poll(), 0u) << "no listener was started";
  auto opened = platform::open_pipe(io.get_executor(), broker->endpoint);
  ASSERT_FALSE(opened);
  // File not found means that no instance of the name exists. A pipe that was merely busy or
  // closed to this user would give another error.
  EXPECT_TRUE(opened.error().is_os(platform::os_error::kFileNotFound));
}

}  // namespace
}  // namespace corvane::client
