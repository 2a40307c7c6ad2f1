// The sign-in commands through the client's dispatcher: a browser sign-in from the generation
// read to the acknowledged callback, token commits with their evidence, and the stored record.
#include "session/sign_in_commands.h"

#include <future>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "app/async_runtime.h"
#include "base/hex.h"
#include "helper_client/legacy_access_token.h"
#include "oauth_callback/callback_listener.h"
#include "session_fixture.h"
#include "shell/testing/recording_app.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Sends commands through a real dispatcher and registry instead of calling their bodies. The app
// manages the same state_ and oauth_ objects the tests hold, so a test can change them directly,
// as on_main_page_load does, and the next command sees the change.
class SignInCommandsTest : public testing::SessionTest {
 protected:
  SignInCommandsTest() {
    // The base fixture leaves both of these fields empty; get_oauth_config is expected to return
    // them word for word.
    state_->oauth_config.redirect_uri = "http://localhost:19823/callback";
    state_->oauth_config.provision_api_url = "https://provision.example";
    app_.states().manage_shared(state_);
    app_.states().manage_shared(oauth_);
    auto registry = make_core_command_registry();
    EXPECT_TRUE(register_sign_in_commands(*registry).ok());
    // The executor comes from runtime_, so answers may arrive on a thread other than the test's;
    // call() bridges the two with a promise.
    dispatcher_ = std::make_shared<CommandDispatcher>(registry, runtime_.executor());
  }

  // Sends one call and waits for its answer: {"ok":...,"value"|"error"}.
  OrderedJson call(std::string command, std::string_view payload = "{}") {
    // Shared with the responder's callback, because after a timeout call() returns while the
    // command may still hold the responder. A promise on the stack would then be gone when the
    // late answer comes.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto future = answer->get_future();
    shell::Responder responder(1, [answer](std::string message) {
      try {
        // A promise takes one value. A second set_value throws future_error, which is how a
        // command that answers twice becomes a test failure.
        answer->set_value(std::move(message));
      } catch (const std::future_error&) {
        ADD_FAILURE() << "a second answer";
      }
    });
    DispatchCall dispatched{command, OrderedJson::parse(payload), std::move(responder)};
    EXPECT_TRUE(dispatcher_->dispatch(app_, dispatched)) << command;
    // The wait has a limit, so a command that never answers fails its test instead of hanging the
    // run.
    if (future.wait_for(10s) != std::future_status::ready) return OrderedJson("no answer");
    return OrderedJson::parse(future.get());
  }
  // Folds both outcomes into one string for comparison. A string value keeps its JSON quotes, so
  // generation 1 reads as "\"1\"", while an error is its bare message after "error: ".
  static std::string value_text(const OrderedJson& answer) {
    return answer.contains("error") ? "error: " + answer["error"].get<std::string>()
                                    : to_compact_json(answer["value"]);
  }

  // The deliveryId of the first "oauth://url" event the web views received.
  std::optional<std::string> delivered_callback() {
    // The event is sent from another thread at an unknown moment, so the recorded messages are
    // polled: 500 rounds of 10 ms, about five seconds. Each round starts from the first message,
    // so nothing that arrived between rounds is missed.
    for (int i = 0; i < 500; ++i) {
      for (const auto& message : app_.delivered()) {
        const OrderedJson json = OrderedJson::parse(message);
        if (json.value("event", "") == "oauth://url") return json["payload"]["deliveryId"].get<std::string>();
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Declared before the dispatcher that receives its executor. Members are destroyed in reverse
  // order, so the test lets go of the dispatcher while the runtime still exists.
  AsyncRuntime runtime_{2};
  shell::testing::RecordingApp app_;
  std::shared_ptr<OAuthServerRegistry> oauth_ = std::make_shared<OAuthServerRegistry>();
  std::shared_ptr<CommandDispatcher> dispatcher_;
};

// Walks one sign-in in the order it needs: a page load creates the generation, the listener start
// must quote it, the browser's request produces a delivery, and the acknowledgement uses that
// delivery up.
TEST_F(SignInCommandsTest, ABrowserSignInRunsFromTheGenerationToTheAcknowledgedCallback) {
  EXPECT_EQ(
      value_text(call("get_oauth_config")),
      R"({"logto_endpoint":"https://auth.example","client_id":"desktop1","redirect_uri":"http://localhost:19823/callback","provision_api_url":"https://provision.example"})");
  EXPECT_EQ(value_text(call("oauth_frontend_generation")),
            "error: OAuth frontend generation is not initialized");
  // The first page load moves the generation from uninitialised to 1. It is answered as a JSON
  // string, hence the inner quotes below.
  oauth::on_main_page_load(*oauth_);
  EXPECT_EQ(value_text(call("oauth_frontend_generation")), "\"1\"");

  std::uint16_t port = 0;
  {
    // Binding to port 0 makes the system pick a free port. The inner scope closes the probe again,
    // since the listener has to bind the same port itself.
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = probe.local_endpoint().port();
  }
  // The object is left open after the last key; each call below appends its own generation and the
  // closing brace.
  const std::string ports = R"({"ports":[)" + std::to_string(port) + R"(],"expectedFrontendGeneration":)";
  // The current generation is 1, so a start that quotes 2 is refused and no lease is handed out.
  EXPECT_EQ(value_text(call("oauth_callback_start", ports + "\"2\"}")),
            "error: OAuth listener start belongs to an obsolete WebView");
  // "+1" is accepted for generation 1, so the text is read as a number and not compared character
  // by character with "1".
  const OrderedJson lease = call("oauth_callback_start", ports + "\"+1\"}")["value"];
  ASSERT_EQ(lease["port"], port);

  // The request runs on its own thread because its read blocks until the connection ends, while
  // this thread has to find and acknowledge the delivery in the meantime.
  auto browser = std::async(std::launch::async, [port] {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    const std::string request =
        "GET /callback?code=c&state=s HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string reply;
    boost::system::error_code ec;
    // Without a size the read goes on until the peer closes, which is reported as an error.
    // Passing ec keeps that expected end from throwing.
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    return reply.substr(0, reply.find("\r\n"));
  });
  const auto delivery = delivered_callback();
  ASSERT_TRUE(delivery.has_value());
  EXPECT_EQ(
      value_text(call("oauth_callback_ack", R"({"deliveryId":")" + *delivery + R"(","accepted":true})")),
      "null");
  EXPECT_EQ(browser.get(), "HTTP/1.1 200 OK");
  // The first acknowledgement used the delivery up, so repeating the same ID is an error and not a
  // second success.
  EXPECT_EQ(
      value_text(call("oauth_callback_ack", R"({"deliveryId":")" + *delivery + R"(","accepted":true})")),
      "error: OAuth callback delivery is no longer pending");

  // A cancel names both the port and the lease from the start. The lease is put back as the JSON
  // it came in, so the test depends on no particular type.
  const std::string cancel =
      R"({"port":)" + std::to_string(port) + R"(,"lease":)" + to_compact_json(lease["lease"]) + "}";
  EXPECT_EQ(value_text(call("oauth_callback_cancel", cancel)), "null");
  EXPECT_TRUE((**oauth_->listeners.lock()).empty());
}

// Follows the primary token and then the model session through their commits. No logout happens
// here, so the generation stays 0 and each commit expects 0.
TEST_F(SignInCommandsTest, TokenCommitsAndTheirEvidence) {
  // One hour ahead, so the token counts as unexpired for the whole test. It is kept as text
  // because it is spliced into the JSON payloads.
  const auto exp = std::to_string(unix_time_now() + 3600);
  EXPECT_EQ(value_text(call("get_auth_generation")), "0");
  EXPECT_EQ(value_text(call("get_access_token_commit_evidence")), "null");
  EXPECT_EQ(value_text(call("is_authenticated")), "error: Not authenticated - please log in first");
  const std::string primary = testing::account_token("https://auth", "u1");
  EXPECT_EQ(value_text(call("set_access_token", R"({"token":")" + primary + R"(","expiresAt":)" + exp +
                                                    R"(,"expectedAuthGeneration":0})")),
            "null");
  // The evidence identifies the committed token by its SHA-256 and expiry, so the token itself
  // does not appear in the answer.
  EXPECT_EQ(
      value_text(call("get_access_token_commit_evidence")),
      R"({"auth_generation":0,"token_sha256":")" + sha256_hex(primary) + R"(","expires_at":)" + exp + "}");
  EXPECT_EQ(value_text(call("is_authenticated")), "true");

  // The ID token has the issuer and subject of the primary token. With another account,
  // load_model_session would answer null below.
  const std::string session =
      R"({"idToken":")" + testing::account_token("https://auth", "u1") + R"(","refreshToken":"r"})";
  EXPECT_EQ(value_text(call("set_llm_access_token", R"({"token":")" + primary + R"(","expiresAt":)" + exp +
                                                        R"(,"expectedAuthGeneration":0,"modelSession":)" +
                                                        session + "}")),
            "null");
  EXPECT_EQ(value_text(call("load_model_session", R"({"expectedAuthGeneration":0})")), session);
  // A session without refreshToken is refused while the arguments are decoded. rfind with position
  // 0 tests for a prefix, which leaves the decoder's detail after the colon open.
  EXPECT_EQ(value_text(call("set_llm_access_token",
                            R"({"token":"x","expiresAt":)" + exp +
                                R"(,"expectedAuthGeneration":0,"modelSession":{"idToken":"a"}})"))
                .rfind("error: invalid args `modelSession` for command `set_llm_access_token`: ", 0),
            0u);
}

// Covers the JSON forms of the storage requests; the rules of the record itself are tested on the
// job in sign_in_store_test.cpp.
TEST_F(SignInCommandsTest, TheStoredRecordAnswersItsRequests) {
  EXPECT_EQ(value_text(call("primary_login_storage",
                            R"({"request":{"operation":"read"},"expectedAuthGeneration":0})")),
            "null");
  // Setting one token when no record exists creates the pair, with the other token null.
  EXPECT_EQ(
      value_text(call(
          "primary_login_storage",
          R"({"request":{"operation":"set","key":"refreshToken","value":"r1"},"expectedAuthGeneration":0})")),
      R"({"idToken":null,"refreshToken":"r1"})");
  // Even a read is refused when its generation, 1 here, is not the current 0.
  EXPECT_EQ(value_text(call("primary_login_storage",
                            R"({"request":{"operation":"read"},"expectedAuthGeneration":1})")),
            "error: AUTH_OPERATION_STALE");
  // An unknown operation fails in the argument decoder, so the answer names the argument and the
  // command.
  EXPECT_EQ(value_text(call("primary_login_storage",
                            R"({"request":{"operation":"erase"},"expectedAuthGeneration":0})"))
                .rfind("error: invalid args `request` for command `primary_login_storage`: ", 0),
            0u);
}

}  // namespace
}  // namespace corvane::client
