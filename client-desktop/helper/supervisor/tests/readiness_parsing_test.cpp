// The pure pieces of tunnel watching: bounded line reading, line normalisation, event
// classification, tail lines, log-line timestamps, log file choice and the restart back-off.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/file_system.h"
#include "platform/testing/temp_folder.h"
#include "supervisor/bounded_line_reader.h"
#include "supervisor/log_tailer.h"
#include "supervisor/readiness.h"
#include "supervisor/tunnel_output.h"
#include "supervisor/tunnel_watchdog.h"
#include "supervisor/zet_events.h"

namespace corvane::helper {
namespace {

namespace asio = boost::asio;
using Strings = std::vector<std::string>;

// Reads lines from `input` delivered in pieces of `piece` bytes; "!" marks an oversized line.
Strings read_lines(const std::string& input, std::size_t limit, std::size_t piece = 8192) {
  // Everything here runs on the calling thread: the reader, the task and this context are locals,
  // and they stay valid because io.run() ends before the function returns.
  asio::io_context io;
  auto source = std::make_shared<std::size_t>(0);
  BufferedByteReader reader(
      [&input, source, piece](std::span<char> buffer) -> asio::awaitable<Result<std::size_t>> {
        // The smallest of the buffer's room, the piece size and what is left. At the end of the
        // input this is 0, which the reader takes as end of stream.
        const std::size_t n = std::min({buffer.size(), piece, input.size() - *source});
        std::copy_n(input.data() + *source, n, buffer.data());
        *source += n;
        co_return n;
      });
  auto task = [&]() -> asio::awaitable<Strings> {
    Strings lines;
    for (;;) {
      std::string line;
      auto read = co_await read_bounded_line(reader, line, limit);
      // A blank line still consumes its line feed, so consumed == 0 can only mean the end of the
      // input. A read error ends the loop quietly too, and the caller just sees fewer lines.
      if (!read || read->consumed == 0) break;
      lines.push_back(read->overflow ? "!" + std::to_string(read->consumed) : line);
    }
    co_return lines;
  };
  auto future = asio::co_spawn(io, task(), asio::use_future);
  // Must come before get(): nothing else drives the coroutine, so waiting on the future first
  // would block for good.
  io.run();
  return future.get();
}

TEST(BoundedLines, LimitCountsTheLineFeedAndOversizedLinesAreConsumedWhole) {
  const std::string exact(65535, 'a');
  const std::string over(65536, 'b');
  // 65535 letters and the line feed make 65536 bytes, which just fit; 65536 letters and the line
  // feed make 65537, one too many. Pieces of 3000 bytes make each long line span some twenty
  // reads.
  const Strings lines = read_lines(exact + "\n" + over + "\nnext\nlast", kOutputLineLimit, 3000);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], exact + "\n");
  // The count covers the skipped bytes and the line feed, which is why "next" then starts cleanly
  // at its own first byte.
  EXPECT_EQ(lines[1], "!65537");
  EXPECT_EQ(lines[2], "next\n");
  EXPECT_EQ(lines[3], "last");  // a final line without a line feed
}

TEST(BoundedLines, NormalisationAndSplitting) {
  EXPECT_EQ(normalize_log_line("abc\r\n"), "abc");
  EXPECT_EQ(normalize_log_line("   \n"), "");
  // The byte 0xFF cannot occur in UTF-8, so it becomes U+FFFD, written here as its three bytes.
  EXPECT_EQ(normalize_log_line("x\xff y\n"), "x\xEF\xBF\xBD y");
  // The reader keeps line feeds and blank lines, whereas split_log_lines trims every line and
  // drops the empty ones.
  EXPECT_EQ(read_lines("abc\n\n", 100), (Strings{"abc\n", "\n"}));
  EXPECT_EQ(split_log_lines("a\n\n  b  \r\nc"), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(split_log_lines("").empty());
  EXPECT_TRUE(split_log_lines("\n\n\n").empty());
}

// One usable identity with three services. "web" is trimmed, and its non-host address and the host
// name with an underscore are dropped. "hidden" gives neither name nor host. The \t is a JSON
// escape, so the third name holds a control character: the name is dropped but its host is kept.
const char* kUsable =
    R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true,"Services":[)"
    R"({"Name":"  web  ","Addresses":[{"IsHost":true,"HostName":"web.corp.internal"},{"IsHost":false,"HostName":"ip.corp.internal"},)"
    R"({"IsHost":true,"HostName":"bad_name.corp"}]},)"
    R"({"Name":"hidden","IsAccessible":false,"Addresses":[{"IsHost":true,"HostName":"hidden.corp.internal"}]},)"
    R"({"Name":"tab\there","Addresses":[{"IsHost":true,"HostName":"tab.corp.internal"}]}]}]}})";

TEST(ZetEvents, ClassificationOfEachMessageKind) {
  struct Case {
    std::string line;
    std::optional<ZetStatusSummary> expected;
  };
  // An identity counts only if it is active, loaded with a real boolean (not the string "true"),
  // not deleted and not waiting for external authentication. The last member of the summary is
  // true for a status or a connected controller, and false when only services were added.
  const std::vector<Case> cases = {
      {kUsable, ZetStatusSummary{{"web"}, {"web.corp.internal", "tab.corp.internal"}, true}},
      {R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true}]}})",
       ZetStatusSummary{{}, {}, true}},
      {R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true,"NeedsExtAuth":true,"Services":[{"Name":"a"}]}]}})",
       std::nullopt},
      {R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":"true"}]}})", std::nullopt},
      {R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true,"Deleted":true}]}})",
       std::nullopt},
      {R"({"Op":"controller","Action":"connected"})", ZetStatusSummary{{}, {}, true}},
      {R"({"Op":"controller","Action":"disconnected"})", std::nullopt},
      {R"({"Op":"bulkservice","AddedServices":[{"Name":"db"}]})", ZetStatusSummary{{"db"}, {}, false}},
      {R"({"Op":"bulkservice","AddedServices":[{"Name":"db","IsAccessible":false}]})", std::nullopt},
      {R"({"Op":"bulkservice"})", std::nullopt},
      {"{}\r\n", std::nullopt},
      {R"({"Op":"controller","Action":"connected"} trailing)", std::nullopt},
      {"not json", std::nullopt},
      // Keys are unique in the event protocol: a repeated one spoils the whole line.
      {R"({"Op":"controller","Action":"connected","Action":"connected"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_zet_event(c.line), c.expected) << c.line;
  // Trailing whitespace is accepted but trailing text is not. An empty object parses well and yet
  // classifies as no event, so the two functions fail separately.
  EXPECT_TRUE(parse_zet_line("{}\r\n").ok());
  EXPECT_FALSE(parse_zet_line("{} x").ok());
  auto repeated = parse_zet_line(R"({"Op":"status","Op":"bulkservice"})");
  ASSERT_FALSE(repeated.ok());
  EXPECT_NE(repeated.error().message().find("duplicate field `Op`"), std::string::npos)
      << repeated.error().message();
  // 200 nested arrays are valid JSON, so it is the nesting depth that gets this line refused.
  EXPECT_FALSE(parse_zet_line(std::string(200, '[') + std::string(200, ']')).ok());
}

TEST(ZetEvents, IdentitiesBeyondTheLimitAreIgnored) {
  nlohmann::json identities = nlohmann::json::array();
  // These fill the limit with inactive entries. The one added after them would be usable on its
  // own, so an empty result shows that it was not looked at.
  for (int i = 0; i < 4096; ++i) identities.push_back({{"Active", false}, {"Loaded", true}});
  identities.push_back({{"Active", true}, {"Loaded", true}});
  const nlohmann::json message = {{"Op", "status"}, {"Status", {{"Identities", identities}}}};
  EXPECT_FALSE(summarize_zet_status(message).has_value());
}

TEST(Readiness, TailLinesAreCutAtACharacterBoundary) {
  EXPECT_EQ(tail_line(std::string(1024, 'a')), std::string(1024, 'a'));
  // The mark takes 14 bytes, 3 for the ellipsis and 11 for the bracketed word, so 1010 + 14 gives
  // exactly the 1024 that a tail line may have.
  EXPECT_EQ(tail_line(std::string(1025, 'a')), std::string(1010, 'a') + "…[truncated]");
  // "é" (2 bytes) straddling byte 1010: cut before it.
  const std::string text = std::string(1009, 'a') + "\xC3\xA9" + std::string(100, 'b');
  EXPECT_EQ(tail_line(text), std::string(1009, 'a') + "…[truncated]");
}

TEST(LogTailer, CatchUpTimestamps) {
  const auto threshold = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(8);
  struct Case {
    const char* line;
    bool usable;
  };
  // The threshold itself is usable. 09:00:00.5 at +01:00 is 08:00:00.5 in UTC, half a second past
  // it. The brackets must hold nothing but a time with Z or a numeric offset. The minus literal is
  // split because a hex escape would otherwise swallow the digits after it.
  const Case cases[] = {
      {"[2026-03-01T08:00:00Z] router connected", true},
      {"[2026-03-01T07:59:59Z] too early", false},
      {"[2026-03-01 09:00:00.5+01:00] same instant", true},
      {"[2026-03-01T08:00:01\xE2\x88\x92"
       "00:00] unicode minus",
       true},
      {"[2026-03-01T08:00:00] no offset", false},
      {"[2026-03-01T08:00:00Z extra] more text", false},
      {"[2026-03-01T08:00:00UTC] zone name", false},
      {"2026-03-01T08:00:00Z no bracket", false},
  };
  for (const auto& c : cases) EXPECT_EQ(catch_up_line_usable(c.line, threshold), c.usable) << c.line;
}

TEST(LogTailer, FileChoicePrefersSuffixesThenTheGreatestName) {
  platform::testing::TempFolder folder;
  // A failed ASSERT leaves only this lambda: it is recorded, but the test goes on.
  auto touch = [&](const std::string& name) { ASSERT_TRUE(platform::write_file(folder.path() / name, "x")); };
  EXPECT_FALSE(find_tunneler_log(folder.path()).has_value());
  touch("ziti-tunneler.lo");
  EXPECT_FALSE(find_tunneler_log(folder.path()).has_value());
  touch("ziti-tunneler.log");
  EXPECT_EQ(find_tunneler_log(folder.path()), folder.path() / "ziti-tunneler.log");
  touch("ziti-tunneler.log.10");
  touch("ziti-tunneler.log.9");
  // Names compare as text, so ".9" beats ".10". This folder would sort above both, but only files
  // are candidates.
  ASSERT_TRUE(platform::create_dir_all(folder.path() / "ziti-tunneler.log.zz"));
  EXPECT_EQ(find_tunneler_log(folder.path()), folder.path() / "ziti-tunneler.log.9");
  // The prefix match is case-sensitive; otherwise ".99" would win here.
  touch("ZITI-tunneler.log.99");
  EXPECT_EQ(find_tunneler_log(folder.path()), folder.path() / "ziti-tunneler.log.9");
}

TEST(Watchdog, BackoffScheduleAndIdentityRule) {
  // Milliseconds by restart index. UINT32_MAX shows that an index past the steps stays at the
  // longest one. A delay may be up to a quarter longer than its base, so index 0 gives 1000 to
  // 1250.
  const std::pair<std::uint32_t, std::int64_t> bases[] = {{0, 1000},  {1, 2000},  {2, 5000},
                                                          {3, 10000}, {4, 30000}, {UINT32_MAX, 30000}};
  for (const auto& [index, base] : bases) {
    const auto delay = restart_backoff_delay(index).count();
    EXPECT_GE(delay, base) << index;
    EXPECT_LE(delay, base + base / 4) << index;
  }
  SupervisorState state;
  state.desired_running = true;
  state.start_request = TunnelStartRequest{};
  // Only a missing identity ends the wish to run. Any other error returns false and leaves the
  // state alone, so restarts can go on.
  EXPECT_FALSE(record_identity_missing(state, "spawn failed"));
  EXPECT_TRUE(state.desired_running);
  EXPECT_TRUE(record_identity_missing(state, "ziti identity not found at C:\\x.json"));
  EXPECT_FALSE(state.desired_running);
  EXPECT_FALSE(state.start_request.has_value());
  EXPECT_EQ(state.last_error, "ziti identity not found at C:\\x.json");
}

}  // namespace
}  // namespace corvane::helper
