/*
 * Drives the MCP server with scripted lines in place of standard input and output, and checks the
 * JSON-RPC messages it writes. A test queues lines, the server takes them through the transport on
 * another thread, and its answers and log entries are collected under one mutex for the test to
 * read. Small tools that sleep or wait for a gate make the timing of calls controllable. The
 * fixture's start() runs the server, and finish() ends the input and returns the outcome, so a
 * session needs them in that order.
 */
#include "mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mcp/tool_results.h"

namespace corvane::cvcli::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lines in, lines out, as a test scripts them.
class ScriptedLines {
 public:
  // Can be called before serving starts or while it runs; lines wait in the queue until the server
  // reads them.
  void send(std::string line) {
    std::lock_guard lock(mutex_);
    input_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Lines already queued are still delivered: the reader reports the end only when the queue is
  // empty.
  void close_input() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until `count` lines were written.
  std::vector<Json> written(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The result of the wait is ignored, so after 5 seconds fewer lines may come back, and later
    // lines may make it more than `count`. Callers therefore check the size themselves.
    changed_.wait_for(lock, 5s, [&] { return output_.size() >= count; });
    std::vector<Json> messages;
    for (const std::string& line : output_) messages.push_back(Json::parse(line));
    return messages;
  }
  // The written line `index` as text.
  std::string raw(std::size_t index) {
    std::lock_guard lock(mutex_);
    // An index past the end gives an empty string, so a missing answer shows up as a failed
    // comparison and not as an invalid access.
    return index < output_.size() ? output_[index] : std::string();
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  // The lines written so far, without waiting.
  std::vector<std::string> lines_now() {
    std::lock_guard lock(mutex_);
    return output_;
  }
  // Every write takes this long before its line counts as written (a slow reader of the output).
  void set_write_delay(std::chrono::milliseconds delay) { write_delay_ = delay; }

  // The three functions keep a pointer to this object, so it must outlive every copy of the
  // transport.
  McpTransport transport() {
    McpTransport transport;
    transport.read_line = [this]() -> std::optional<std::string> {
      std::unique_lock lock(mutex_);
      // This wait has no time limit, as reading from a real input has none. A server blocked here
      // goes on only when a line is sent or the input is closed.
      changed_.wait(lock, [&] { return !input_.empty() || closed_; });
      if (input_.empty()) return std::nullopt;
      std::string line = std::move(input_.front());
      input_.pop_front();
      return line;
    };
    transport.write_line = [this](std::string_view line) {
      // The delay comes before the lock, so a test can look at the output while a write is still
      // under way.
      if (write_delay_ > 0ms) std::this_thread::sleep_for(write_delay_);
      std::lock_guard lock(mutex_);
      output_.emplace_back(line);
      // Both the reader and a test waiting for output sleep on the same condition variable, so all
      // of them are woken and check their own condition.
      changed_.notify_all();
      return true;
    };
    transport.log = [this](std::string_view level, std::string_view message) {
      // Nobody waits for log entries, so there is no notification here. A test reads them once the
      // answers or the end of serving show that they must be there.
      std::lock_guard lock(mutex_);
      logs_.push_back(std::string(level) + " " + std::string(message));
    };
    return transport;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> input_;
  bool closed_ = false;
  std::vector<std::string> output_;
  std::vector<std::string> logs_;
  std::chrono::milliseconds write_delay_{0};
};

// A tool that answers {"waited": ms} after waiting the given milliseconds.
ToolCallTask sleeping_tool(const Json* arguments) {
  // Missing arguments or a missing "ms" mean no wait. The value is copied before the first
  // suspension, so the pointer is not used after it.
  const int ms = arguments != nullptr ? arguments->value("ms", 0) : 0;
  // The timer suspends the coroutine and leaves its thread free, so many sleeping calls can
  // overlap on the four pool threads.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
  co_return tool_result_from(ToolOutcome(Json{{"waited", ms}}));
}

// Gates a test opens by hand: a "gated" call waits (bounded) until its gate is open, then notes
// that it has returned.
struct Gate {
  // Atomic because the test thread and the pool threads both use the flags without a lock.
  std::atomic<bool> open{false};
  std::atomic<bool> returned{false};
};
// Global because a tool is registered as a plain function and can carry no state of its own. A
// test that uses the gates has to reset them first.
std::array<Gate, 2> gates;

// A tool that answers {"gate": n} once gate n is open.
ToolCallTask gated_tool(const Json* arguments) {
  const int index = arguments != nullptr ? arguments->value("gate", 0) : 0;
  // The checked access throws for an index other than 0 or 1.
  Gate& gate = gates.at(static_cast<std::size_t>(index));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls about every millisecond, up to 10,000 times, so a gate that is never opened delays the
  // end by some ten seconds but does not block it for good.
  for (int waited = 0; !gate.open && waited < 10'000; ++waited) {
    timer.expires_after(1ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Set just before the result is made, which lets a test see that a call has ended even when no
  // answer may be written for it.
  gate.returned = true;
  co_return tool_result_from(ToolOutcome(Json{{"gate", index}}));
}

std::shared_ptr<const ToolTable> sleeping_table() {
  auto table = std::make_shared<ToolTable>();
  table->emplace("sleep", ToolRoute{Json{{"name", "sleep"}}, &sleeping_tool});
  return table;
}

std::shared_ptr<const ToolTable> sleeping_and_gated_table() {
  // Copies the smaller table and adds to the copy, as the shared tables are constant once handed
  // out.
  auto table = std::make_shared<ToolTable>(*sleeping_table());
  table->emplace("gated", ToolRoute{Json{{"name", "gated"}}, &gated_tool});
  return table;
}

// The parameters are inserted as raw text without escaping, so a test can also build broken
// requests. For example, request(1, "ping") gives
// {"jsonrpc":"2.0","id":1,"method":"ping","params":{}}.
std::string request(int id, std::string_view method, std::string_view params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

std::string initialize(std::string_view version) {
  return request(0, "initialize",
                 R"({"protocolVersion":")" + std::string(version) +
                     R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}})");
}

class McpServerTest : public ::testing::Test {
 protected:
  // Serving blocks until the session ends, so it runs on a thread of its own while the test sends
  // lines. The table and the options are copied into the task; the transport is used through the
  // fixture.
  void start(std::shared_ptr<const ToolTable> table, McpServeOptions options = {}) {
    transport_ = lines_.transport();
    served_ = std::async(std::launch::async, [this, table, options] {
      return serve_mcp(pool_.get_executor(), table, transport_, options);
    });
  }
  Result<McpServeEnd> finish() {
    // The order matters: without the closed input the server would go on waiting for lines and
    // get() would not return. A future can be read once, so each start() takes one finish().
    lines_.close_input();
    return served_.get();
  }

  asio::thread_pool pool_{4};
  ScriptedLines lines_;
  McpTransport transport_;
  // Declared last and so destroyed first: the future of std::async waits for its task in the
  // destructor, while the lines, the transport and the pool that the task uses still exist.
  std::future<Result<McpServeEnd>> served_;
};

TEST_F(McpServerTest, OpeningFailuresAndPingBeforeInitialize) {
  start(sleeping_table());
  // Ends the input without a single line, which is an error of the opening and not a normal end.
  auto closed = finish();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "connection closed: initialize request");

  ScriptedLines other;
  McpTransport transport = other.transport();
  // Both lines are queued in advance, and serving is called directly on this thread. It returns
  // without the input being closed, because the second request is refused.
  other.send(request(1, "ping"));
  other.send(request(2, "tools/list"));
  auto refused = serve_mcp(pool_.get_executor(), sleeping_table(), transport);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "expect initialized request, but received: " + request(2, "tools/list"));
  const auto answers = other.written(1);
  // A ping is answered even before initialize. The refused request gets no line of its own; it is
  // reported through the returned error.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["result"], Json::object());
}

TEST_F(McpServerTest, VersionNegotiationAndMethodAnswers) {
  start(sleeping_table());
  // A version the server does not offer is no failure: it answers with 2025-11-25 and logs a
  // warning.
  lines_.send(initialize("2024-10-07"));
  lines_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  lines_.send(request(1, "ping"));
  lines_.send(request(2, "prompts/list"));
  lines_.send(request(3, "prompts/get"));
  lines_.send(request(4, "no/such"));
  // The table holds "sleep", so this pins that tool names are matched with their case.
  lines_.send(request(5, "tools/call", R"({"name":"SLEEP"})"));
  // The same method depends on the version named in the metadata: ping is unknown under
  // 2026-07-28, while request 1 without metadata is answered.
  lines_.send(request(6, "ping",
                      R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                      R"("io.modelcontextprotocol/clientInfo":{"name":"t","version":"1"},)"
                      R"("io.modelcontextprotocol/clientCapabilities":{}}})"));
  lines_.send(request(7, "ping", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"1999-01-01"}})"));
  // One answer for initialize and seven for the requests; the notification gets none.
  const auto answers = lines_.written(8);
  ASSERT_TRUE(finish());
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(answers[0]["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(answers[1]["result"], Json::object());
  EXPECT_EQ(answers[2]["result"], Json::parse(R"({"prompts":[]})"));
  EXPECT_EQ(answers[3]["error"], Json::parse(R"({"code":-32601,"message":"prompts/get"})"));
  EXPECT_EQ(answers[4]["error"], Json::parse(R"({"code":-32601,"message":"no/such"})"));
  EXPECT_EQ(answers[5]["error"], Json::parse(R"({"code":-32602,"message":"tool not found"})"));
  EXPECT_EQ(answers[6]["error"], Json::parse(R"({"code":-32601,"message":"ping"})"));
  EXPECT_EQ(answers[7]["error"], Json::parse(R"({"code":-32022,"message":"Unsupported protocol version"})"));
  const auto logs = lines_.logs();
  EXPECT_EQ(logs, (std::vector<std::string>{
                      "WARN client requested unsupported protocol version; falling back to server default",
                      "INFO client initialized"}));
}

TEST_F(McpServerTest, CallsRunConcurrentlyAndCancelledCallsGetNoAnswer) {
  // The gates are global and keep their state, so a repeated run in the same process would
  // otherwise find them open.
  for (Gate& gate : gates) gate.open = gate.returned = false;
  start(sleeping_and_gated_table());
  lines_.send(initialize("2025-06-18"));
  lines_.send(request(1, "tools/call", R"({"name":"gated","arguments":{"gate":0}})"));
  // Sent after call 1, which is held at its gate. An answer to this call at that point proves that
  // calls do not wait for each other.
  lines_.send(request(2, "tools/call", R"({"name":"sleep","arguments":{"ms":10}})"));
  lines_.send(request(3, "tools/call", R"({"name":"gated","arguments":{"gate":1}})"));
  lines_.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
  // Lines are read in order: once this ping is answered, the cancellation has been taken.
  lines_.send(request(4, "ping"));
  const auto before = lines_.written(3);
  ASSERT_EQ(before.size(), 3u);
  // Compared as a set because the sleeping call and the ping may finish in either order.
  EXPECT_EQ((std::set<int>{before[1]["id"].get<int>(), before[2]["id"].get<int>()}), (std::set<int>{2, 4}));
  // The cancelled call ends first, while call 1 still runs: its answer would come before 1's.
  gates[1].open = true;
  // Waits up to about five seconds for the cancelled call to end, so that gate 0 is opened only
  // afterwards.
  for (int waited = 0; !gates[1].returned && waited < 5000; ++waited) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(gates[1].returned);
  gates[0].open = true;
  const auto all = lines_.written(4);
  ASSERT_TRUE(finish());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]["result"]["protocolVersion"], "2025-06-18");
  // Call 1 must be the fourth line. A wrongly written answer to call 3 would have come before it
  // and taken this place.
  EXPECT_EQ(all[3]["id"], 1);
  EXPECT_EQ(all[3]["result"]["structuredContent"]["gate"], 0);
}

TEST_F(McpServerTest, InputEndWaitsForAnswersInFlightWithinTheDrainTime) {
  // With 100 ms to drain, the 20 ms call still gets its answer and the 1000 ms call does not.
  start(sleeping_table(), McpServeOptions{100ms});
  lines_.send(initialize("2025-11-25"));
  lines_.send(request(1, "tools/call", R"({"name":"sleep","arguments":{"ms":20}})"));
  lines_.send(request(2, "tools/call", R"({"name":"sleep","arguments":{"ms":1000}})"));
  auto end = finish();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->drain_timed_out);
  // Two lines: the answer to initialize and the one to call 1.
  const auto answers = lines_.written(2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1]["id"], 1);
  // Longer than the 1000 ms sleep of call 2, so a late answer would have shown up by the next
  // check.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(lines_.written(2).size(), 2u);  // the late call wrote nothing
  EXPECT_EQ(lines_.logs().back(), "WARN timed out draining in-flight responses");
}

// Many calls that end at once, the input ending right behind them: serving ends only after every
// answer is out, so a program that exits when serving ends loses none of them.
TEST_F(McpServerTest, InputEndReturnsOnlyAfterEveryAnswerIsWritten) {
  // Set before start(), because the delay is read on other threads without the lock. The slow
  // writes leave a gap in which serving could return too early.
  lines_.set_write_delay(2ms);
  start(sleeping_table());
  lines_.send(initialize("2025-11-25"));
  constexpr int kCalls = 64;
  for (int id = 1; id <= kCalls; ++id) {
    lines_.send(request(id, "tools/call", R"({"name":"sleep","arguments":{"ms":0}})"));
  }
  auto end = finish();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->drain_timed_out);
  // Taken without waiting on purpose: a line written after serving has ended must count as lost.
  const std::vector<std::string> written = lines_.lines_now();
  ASSERT_EQ(written.size(), kCalls + 1u);
  std::set<int> answered;
  for (std::size_t i = 1; i < written.size(); ++i) {
    const Json answer = Json::parse(written[i]);
    EXPECT_EQ(answer["result"]["structuredContent"]["waited"], 0);
    answered.insert(answer["id"].get<int>());
  }
  // Together with the 65 lines checked above, 64 different ids mean that each call was answered
  // exactly once.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
}

// The promise is held by reference, so the caller has to keep it alive until the value is set. The
// other parameters are taken by value and live in the coroutine's frame.
asio::awaitable<void> serve_into(std::promise<Result<McpServeEnd>>& served, McpTransport transport,
                                 McpServeOptions options) {
  std::shared_ptr<const ToolTable> table = sleeping_table();
  served.set_value(co_await serve_mcp_on_own_thread(std::move(table), std::move(transport), options));
}

// Serving on a thread of its own: the end of the input hands the outcome to the waiting caller at
// once. The waiter's recheck is set far beyond the test's own guard, so only that hand-over can
// end the wait in time; a failed opening and a served session both come through.
TEST_F(McpServerTest, ServingOnItsOwnThreadEndsAsSoonAsTheInputEnds) {
  McpServeOptions options;
  options.end_recheck = std::chrono::minutes(30);
  for (const bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "served" : "closed before initialize");
    // Made anew in each round, since a closed input cannot be opened again.
    ScriptedLines lines;
    std::promise<Result<McpServeEnd>> served;
    std::future<Result<McpServeEnd>> outcome = served.get_future();
    asio::co_spawn(pool_, serve_into(served, lines.transport(), options), asio::detached);
    if (opened) {
      lines.send(initialize("2025-11-25"));
      lines.send(request(1, "ping"));
      // Waiting for both answers makes sure that the session is open before the input ends;
      // otherwise the round could test the wrong case.
      ASSERT_EQ(lines.written(2).size(), 2u);
    }
    lines.close_input();
    // Checked before get(), so a lost hand-over fails after 60 seconds and does not hang the test.
    ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready);
    const Result<McpServeEnd> end = outcome.get();
    if (opened) {
      ASSERT_TRUE(end) << end.error().message();
      EXPECT_FALSE(end->drain_timed_out);
    } else {
      ASSERT_FALSE(end);
      EXPECT_EQ(end.error().message(), "connection closed: initialize request");
    }
  }
}

// For example, deep("[", "]", 2) gives [[1]].
std::string deep(std::string_view open, std::string_view close, int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += "1";
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST_F(McpServerTest, HostileLinesAreParseErrorsAndServingGoesOn) {
  start(sleeping_table());
  lines_.send(initialize("2025-11-25"));
  const std::string arrays = deep("[", "]", 70000);
  const std::string objects = deep(R"({"a":)", "}", 70000);
  std::vector<std::string> hostile;
  // The third text is 70,000 opening brackets with nothing after them, so it is both deep and cut
  // off.
  for (const std::string& nested : {arrays, objects, arrays.substr(0, 70000)}) {
    hostile.push_back(nested);
    hostile.push_back(request(1, "ping", nested));
    hostile.push_back(request(1, "ping", R"({"_meta":)" + nested + "}"));
    hostile.push_back(request(1, "tools/call", R"({"name":"sleep","arguments":{"ms":)" + nested + "}}"));
    hostile.push_back(R"({"jsonrpc":"2.0","id":)" + nested + R"(,"method":"ping"})");
    hostile.push_back(R"({"jsonrpc":"2.0","id":1,"method":)" + nested + "}");
    hostile.push_back(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                      nested + "}}");
  }
  using namespace std::string_literals;
  // The suffix makes a std::string that keeps the null character; a plain literal would end in
  // front of it. Two requests joined by it are one line and must give one error, not two answers.
  hostile.push_back(request(1, "ping") + "\0"s + request(2, "tools/list"));
  // The same key twice in one object is refused as well, as it would leave open which id to
  // answer.
  hostile.push_back(R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})");
  // One byte longer than the limit: the bracket plus kMaxMcpLineBytes digits.
  hostile.push_back("[" + std::string(kMaxMcpLineBytes, '1'));
  for (const std::string& line : hostile) lines_.send(line);
  lines_.send(request(9, "ping"));
  // Three texts in seven places plus three single lines make 24, so with initialize and the last
  // ping 26 answers are expected.
  const auto answers = lines_.written(hostile.size() + 2);
  ASSERT_TRUE(finish());
  ASSERT_EQ(answers.size(), hostile.size() + 2);
  for (std::size_t i = 1; i <= hostile.size(); ++i) {
    // The error carries a null id even where the line holds a readable one. The cancellation lines
    // are answered too, although a valid notification gets no answer.
    EXPECT_EQ(answers[i],
              Json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"))
        << i;
  }
  EXPECT_EQ(answers.back()["id"], 9);
  EXPECT_EQ(answers.back()["result"], Json::object());
}

TEST(McpLineReader, LinesAreBoundedAndTheRestOfALongLineIsDropped) {
  // Covers both line ends, an overlong line and a last line without an end.
  std::stringbuf input(std::string(100, 'x') + "\r\nnext\n" + std::string(30, 'y') + "\r\nlast");
  EXPECT_EQ(read_bounded_line(input, 200), std::string(100, 'x'));
  EXPECT_EQ(read_bounded_line(input, 200), "next");
  // 30 characters with a limit of 20 come back as 21: one more than allowed, so the caller can
  // tell a cut line from one that just fits.
  EXPECT_EQ(read_bounded_line(input, 20), std::string(21, 'y'));  // cut, the rest skipped
  // The unread rest of the long line is gone, and text without a line end at the end of the input
  // still counts as a line.
  EXPECT_EQ(read_bounded_line(input, 20), "last");
  EXPECT_EQ(read_bounded_line(input, 20), std::nullopt);
}

TEST_F(McpServerTest, JsonRpcEnvelopeRulesAndIdsEchoedAsSent) {
  start(sleeping_table());
  lines_.send(initialize("2025-11-25"));
  // Each pair holds the line sent and the exact answer. In an invalid request a string or number
  // id is still echoed, while an object, array, boolean or null id is answered with null. Numbers
  // outside 64 bits, such as 18446744073709551617 (2^64 + 1), and the spelling 1.50E2 must not
  // pass through a numeric type, which would change them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":2.0,"id":2,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":7})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"([{"jsonrpc":"2.0","id":4,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551617,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551617,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775809,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50E2,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50E2,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"x\u00e9","method":"ping"})",
       "{\"jsonrpc\":\"2.0\",\"id\":\"x\xC3\xA9\",\"result\":{}}"},
  };
  for (const auto& c : cases) lines_.send(c.first);
  // A cancellation naming an id as written the same way reaches the call.
  lines_.send(
      R"({"jsonrpc":"2.0","id":18446744073709551617,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":200}}})");
  lines_.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":18446744073709551617}})");
  // Runs for 400 ms against the 200 ms of the cancelled call, so an answer that should not exist
  // would be written before this one.
  lines_.send(request(5, "tools/call", R"({"name":"sleep","arguments":{"ms":400}})"));
  lines_.written(cases.size() + 2);
  ASSERT_TRUE(finish());
  const auto answers = lines_.written(cases.size() + 2);
  // Initialize, the 14 cases and call 5 give 16 lines; a seventeenth would be the answer to the
  // cancelled call.
  ASSERT_EQ(answers.size(), cases.size() + 2);
  // Compared as text: the ids must come back byte for byte.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(lines_.raw(i + 1), cases[i].second) << cases[i].first;
  EXPECT_EQ(answers.back()["id"], 5);
}

// Inserts the metadata as raw text, so fields of the wrong type can be sent too.
std::string with_meta(std::string_view meta) {
  return R"({"_meta":)" + std::string(meta) + "}";
}

// Holds the three fields that the server requires together; other requests in the test below leave
// out or spoil some of them.
constexpr std::string_view kCompleteMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientInfo":{"name":"a","version":"1"},)"
    R"("io.modelcontextprotocol/clientCapabilities":{}})";

TEST_F(McpServerTest, RequestMetadataOfTheStatelessVersion) {
  start(sleeping_table());
  const std::string prefix = "request _meta is missing or has malformed required fields: ";
  // Before initialize: incomplete metadata is answered and the server goes on waiting; complete
  // metadata opens the session without a handshake.
  lines_.send(
      request(1, "tools/list", with_meta(R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})")));
  // This request lacks the other two fields as well, but the unsupported version is reported
  // first, with a different code.
  lines_.send(
      request(2, "tools/list", with_meta(R"({"io.modelcontextprotocol/protocolVersion":"2030-01-01"})")));
  lines_.send(request(3, "tools/list", with_meta(kCompleteMeta)));
  // Served from here on, with or without metadata.
  lines_.send(request(4, "server/discover"));
  // A field of the wrong shape counts like a missing one: a number as version, client information
  // without its version, and an array as capabilities.
  lines_.send(request(
      5, "server/discover",
      with_meta(
          R"({"io.modelcontextprotocol/protocolVersion":5,"io.modelcontextprotocol/clientInfo":{"name":"a"},)"
          R"("io.modelcontextprotocol/clientCapabilities":[]})")));
  lines_.send(request(6, "server/discover", with_meta(kCompleteMeta)));
  lines_.send(request(7, "ping",
                      with_meta(R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                                R"("io.modelcontextprotocol/clientInfo":{"name":"a","version":"1"}})")));
  lines_.send(request(8, "ping"));
  // Metadata that is no object names no version, so this ping is answered like one without
  // metadata.
  lines_.send(request(9, "ping", R"({"_meta":"2026-07-28"})"));
  // Nine requests, nine answers, and no initialize among them: answers[i] belongs to request i +
  // 1.
  const auto answers = lines_.written(9);
  ASSERT_TRUE(finish());
  ASSERT_EQ(answers.size(), 9u);
  const auto error = [](int code, std::string message) {
    return Json{{"code", code}, {"message", std::move(message)}};
  };
  // The message names just the fields that are missing, in a fixed order; the version was given
  // and is not listed.
  EXPECT_EQ(answers[0]["error"], error(-32602, prefix + "io.modelcontextprotocol/clientInfo, "
                                                        "io.modelcontextprotocol/clientCapabilities"));
  EXPECT_EQ(answers[1]["error"], error(-32022, "Unsupported protocol version"));
  // The request that opened the session is itself served: it lists the one tool of the table.
  EXPECT_EQ(answers[2]["result"]["tools"].size(), 1u);
  EXPECT_EQ(answers[2]["result"]["resultType"], "complete");
  EXPECT_EQ(answers[3]["error"], error(-32602, prefix + "io.modelcontextprotocol/protocolVersion, "
                                                        "io.modelcontextprotocol/clientInfo, "
                                                        "io.modelcontextprotocol/clientCapabilities"));
  // Request 4 has no metadata and request 5 has three malformed fields, and both get the same
  // error.
  EXPECT_EQ(answers[4]["error"], answers[3]["error"]);
  EXPECT_EQ(answers[5]["result"]["supportedVersions"].size(), 5u);
  EXPECT_EQ(answers[5]["result"]["resultType"], "complete");
  EXPECT_EQ(answers[6]["error"], error(-32602, prefix + "io.modelcontextprotocol/clientCapabilities"));
  EXPECT_EQ(answers[7]["result"], Json::object());  // no version named: the earlier rules
  EXPECT_EQ(answers[8]["result"], Json::object());
}

}  // namespace
}  // namespace corvane::cvcli::mcp
