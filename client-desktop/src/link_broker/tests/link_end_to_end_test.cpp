// The whole road of a service token: an AI tool starts the link bridge, which trades the
// descriptor's bootstrap capability for a session at this broker and starts `cvcli mcp serve` in
// link mode; the tool's OCR call makes cvcli ask the broker for a token, the broker asks the
// interface's stand-in, which answers through complete_token_request, and cvcli reaches the OCR
// gateway with that token.
#include <gtest/gtest.h>

#include <atomic>

#include "broker_fixture.h"
#include "testkit/fake_gateways.h"

namespace corvane::client {
namespace {

using testing::BrokerFixture;
using namespace std::chrono_literals;

class LinkEndToEndTest : public BrokerFixture {};

// The lines the bridge wrote, up to the one that answers `id` (or the end of its output).
std::vector<OrderedJson> read_until_answer(platform::PipeEnd& out, int id) {
  std::vector<OrderedJson> lines;
  std::string pending;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto read = out.read(buffer);
    if (!read || *read == 0) return lines;
    pending.append(buffer.data(), *read);
    for (std::size_t feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
      lines.push_back(OrderedJson::parse(pending.substr(0, feed)));
      pending.erase(0, feed + 1);
      if (lines.back().value("id", -1) == id) return lines;
    }
  }
}

TEST_F(LinkEndToEndTest, TheBridgesToolGetsItsServiceTokenFromTheInterface) {
  auto ocr = testkit::FakeOcrGateway::start();
  ASSERT_TRUE(ocr);
  ocr->script_states({"running"});
  ASSERT_TRUE(start());
  sign_in("user-a");
  set_connected(true);

  // The interface's stand-in: every token request is answered with the gateway's token.
  std::atomic<bool> stop{false};
  std::vector<shell::Json> asked;
  std::thread interface([&] {
    while (!stop) {
      shell::Json event = next_token_request(50ms);
      if (event.is_null()) continue;
      asked.push_back(event);
      EXPECT_EQ(complete(token_answer(event, ocr->access_token())), "");
    }
  });

  const auto profile = folder_.path() / "Users" / "tester";
  platform::ProcessOptions options;
  options.program = LINK_MCP_BINARY;
  options.env = {{"CORVANE_CVCLI_PATH", std::string(CVCLI_BINARY)},
                 {"USERNAME", "tester"},
                 {"USERPROFILE", profile.string()},
                 {"CVCLI_OCR_BASE_URL", ocr->base_url()}};
  options.stdin_mode = options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::inherit;
  auto bridge = platform::spawn_process(options);
  ASSERT_TRUE(bridge) << bridge.error().message();
  const std::string input =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ocr_status","arguments":{"task_id":"task-0001"}}})"
      "\n";
  ASSERT_TRUE(bridge->stdin_pipe().write_all(input));
  const std::vector<OrderedJson> lines = read_until_answer(bridge->stdout_pipe(), 2);
  bridge->stdin_pipe().close();
  auto ended = bridge->wait_for(20s);
  stop = true;
  interface.join();

  ASSERT_FALSE(lines.empty());
  const OrderedJson& answer = lines.back();
  ASSERT_EQ(answer.value("id", -1), 2) << answer.dump();
  EXPECT_FALSE(answer["result"].value("isError", false)) << answer.dump();
  EXPECT_NE(answer.dump().find("running"), std::string::npos) << answer.dump();
  EXPECT_TRUE(ocr->refusals().empty()) << ocr->refusals().front();
  EXPECT_EQ(ocr->http().requests("GET", "/v1/jobs/task-0001").size(), 1u);

  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["service"], "ocr");
  EXPECT_EQ(asked[0]["audience"], "https://api.corvane.ai/my-ocr-app");
  EXPECT_TRUE(asked[0]["requestId"].get<std::string>().starts_with("broker_"));
  // One session: the bridge's launch; cvcli used the capability the bridge handed it.
  EXPECT_EQ((*broker_->sessions.lock())->size(), 1u);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code, 0) << (*ended)->describe();
}

}  // namespace
}  // namespace corvane::client
