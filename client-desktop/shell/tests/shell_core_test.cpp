/*
 * Checks the bridge between a web page and the native app, from message text to reply text. The
 * first tests cover parsing and writing messages on their own, then the responder that carries one
 * call's answer. The last tests drive a RecordingApp through plugin start-up, setup, command
 * dispatch and event delivery. Replies and events are compared as exact strings, so key order and
 * spacing are part of what is checked.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "shell/app_core.h"
#include "shell/bridge_protocol.h"
#include "shell/responder.h"
#include "shell/testing/recording_app.h"

namespace corvane::shell {
namespace {

TEST(BridgeProtocol, ParsesInvokeAndRefusesMalformedMessages) {
  auto ok = parse_invoke_message(R"({"type":"invoke","id":7,"cmd":"get_vpn_state","args":{"aB":1}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->id, 7);
  EXPECT_EQ(ok->command, "get_vpn_state");
  EXPECT_EQ(ok->args.dump(), R"({"aB":1})");

  auto no_args = parse_invoke_message(R"({"type":"invoke","id":1,"cmd":"x"})");
  ASSERT_TRUE(no_args);
  EXPECT_TRUE(no_args->args.is_object());

  // Each entry breaks one rule: empty text, a root that is not an object, cut-off JSON, a type
  // other than invoke, an id given as a string, an empty command, and args that are an array.
  for (const char* bad :
       {"", "[]", "{", R"({"type":"event","id":1,"cmd":"x"})", R"({"type":"invoke","id":"1","cmd":"x"})",
        R"({"type":"invoke","id":1,"cmd":""})", R"({"type":"invoke","id":1,"cmd":"x","args":[1]})"}) {
    EXPECT_FALSE(parse_invoke_message(bad)) << bad;
  }
  // Nesting beyond the reader's bound and NUL bytes are refused before anything walks the value.
  const std::string deep = std::string(70000, '[') + std::string(70000, ']');
  // The brackets balance, so the depth of 70000 arrays is the only reason for refusal.
  EXPECT_FALSE(parse_invoke_message(R"({"type":"invoke","id":1,"cmd":"x","args":{"a":)" + deep + "}}"));
  // The text before the NUL is a complete valid message, so a parser that stopped at the NUL would
  // accept it. Building a std::string keeps the NUL and the trailing x in the input.
  EXPECT_FALSE(parse_invoke_message(std::string(R"({"type":"invoke","id":1,"cmd":"x"})") + '\0' + "x"));
}

TEST(BridgeProtocol, WritesRepliesAndEventsInTheAgreedShape) {
  EXPECT_EQ(result_ok_message(3, Json{{"b", 1}, {"a", "中"}}),
            R"({"type":"result","id":3,"ok":true,"value":{"b":1,"a":"中"}})");
  EXPECT_EQ(result_error_message(4, "失败"), R"({"type":"result","id":4,"ok":false,"error":"失败"})");
  EXPECT_EQ(event_message("vpn://state", nullptr),
            R"({"type":"event","event":"vpn://state","payload":null})");
}

TEST(BridgeProtocol, EventNames) {
  for (const char* good : {"vpn://state", "app://store-launch-requested", "a_B-9:/"}) {
    EXPECT_TRUE(is_valid_event_name(good)) << good;
  }
  // A dot, a space, a question mark and non-ASCII text are each refused, as is the empty name.
  for (const char* bad : {"", "vpn state", "a.b", "名", "x?y"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

TEST(Responder, AnswersExactlyOnceFromAnyThread) {
  std::mutex mutex;
  std::vector<std::string> sent;
  // The sink runs on whichever thread answers first, hence the lock around the shared vector.
  Responder responder(9, [&](std::string m) {
    std::lock_guard lock(mutex);
    sent.push_back(std::move(m));
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Every thread holds its own copy of the responder, so the answered state must be shared
    // between copies for a single reply to result.
    threads.emplace_back([responder, i] {
      if (i % 2)
        responder.resolve(i);
      else
        responder.reject("no");
    });
  }
  // Joining first makes it sound to read the vector below without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(responder.answered());
}

TEST(Responder, DroppedWithoutAnswerRejects) {
  std::vector<std::string> sent;
  {
    // The inner scope destroys the only responder, and that destruction must send the rejection.
    Responder responder(5, [&](std::string m) { sent.push_back(std::move(m)); });
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], result_error_message(5, kDroppedCallText));
}

using testing::RecordingApp;

struct Order {
  std::vector<std::string> seen;
};

// Records its name on initialisation. It keeps a reference to the Order, which must therefore
// outlive the plugin.
class NamedPlugin final : public Plugin {
 public:
  NamedPlugin(std::string name, Order& order, bool exits)
      : name_(std::move(name)), order_(order), exits_(exits) {}
  std::string_view name() const override { return name_; }
  Status initialize(App& app) override {
    order_.seen.push_back(name_);
    // Initialisation still returns success, so it is the exit request, not an error, that stops
    // the build.
    if (exits_) app.exit(0);
    return {};
  }

 private:
  std::string name_;
  Order& order_;
  bool exits_;
};

TEST(AppCore, PluginsInitialiseInOrderAndAnExitingPluginStopsTheBuild) {
  Order order;
  AppBuilder builder;
  builder.plugin(std::make_unique<NamedPlugin>("a", order, false))
      .plugin(std::make_unique<NamedPlugin>("b", order, true))
      .plugin(std::make_unique<NamedPlugin>("c", order, false))
      .manage(std::string("state"));
  RecordingApp app(std::move(builder), AppContext{}, {"prog"});
  auto built = app.build();
  ASSERT_TRUE(built);
  // The outer result means the build did not fail; the inner value is the exit code, present
  // because a plugin asked to exit.
  ASSERT_TRUE(built->has_value());
  EXPECT_EQ(**built, 0);
  EXPECT_EQ(order.seen, (std::vector<std::string>{"a", "b"}));
  // Managed state is available even though the build ended early.
  EXPECT_EQ(app.state<std::string>(), "state");
}

TEST(AppCore, SetupFailureAndCommandDispatch) {
  AppBuilder builder;
  builder.setup([](App&) -> Status { return Error("broker down"); })
      .invoke_handler([](App&, const CommandCall& call, Responder responder) {
        if (call.command == "echo") responder.resolve(call.args);
        // other commands: the responder is dropped and answers by itself
      });
  RecordingApp app(std::move(builder), AppContext{}, {});
  Status setup = app.run_setup();
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message(), "Failed to setup app: broker down");

  std::vector<std::string> replies;
  auto send = [&](std::string m) { replies.push_back(std::move(m)); };
  app.message_from_page("main", R"({"type":"invoke","id":1,"cmd":"echo","args":{"x":1}})", send);
  app.message_from_page("main", R"({"type":"invoke","id":2,"cmd":"other"})", send);
  // The command is missing but the id is readable, so the error reply can be addressed to call 3.
  app.message_from_page("main", R"({"type":"invoke","id":3})", send);
  app.message_from_page("main", R"(not json)", send);
  // Four messages give three replies: text that is not JSON has no id to answer.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], R"({"type":"result","id":1,"ok":true,"value":{"x":1}})");
  EXPECT_EQ(replies[1], result_error_message(2, kDroppedCallText));
  EXPECT_EQ(replies[2], result_error_message(3, "bridge message has no command name"));
}

TEST(AppCore, EmitReachesWebViewsAndNativeListenersAndRefusesBadNames) {
  RecordingApp app(AppBuilder{}, AppContext{}, {});
  Json heard;
  app.listen("vpn://state", [&](const Json& payload) { heard = payload; });
  ASSERT_TRUE(app.emit("vpn://state", Json{{"status", "Connected"}}));
  EXPECT_EQ(heard, (Json{{"status", "Connected"}}));
  ASSERT_EQ(app.delivered().size(), 1u);
  EXPECT_EQ(app.delivered()[0], R"({"type":"event","event":"vpn://state","payload":{"status":"Connected"}})");
  // A refused name must also deliver nothing, so the count stays at 1.
  EXPECT_FALSE(app.emit("bad name", nullptr));
  EXPECT_EQ(app.delivered().size(), 1u);
}

}  // namespace
}  // namespace corvane::shell
