// Reading helper replies: the strict status reader, the yes/no readers and the sanitiser.
#include <gtest/gtest.h>

#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_replies.h"

namespace corvane::client {
namespace {

// Feeds literal reply lines and error texts to the parsing and classifying functions, with no pipe
// or process involved. The base reply here describes a running, fully ready helper, and most
// status cases change one fragment of it, so a different result can be put down to that fragment.
// The strict reader returns an error naming the field it refused, whereas the yes/no readers turn
// doubt into false or an empty value. The last cases fix which error texts allow a resend and
// which call for a status check, by matching phrases in the message.
const std::string kReady =
    R"({"running":true,"lifecycle_busy":false,"network_enabled":true,"resolver_count":1,"fully_ready":true,)"
    R"("router_connected":false,"services_count":2,"dns_healthy":null,"dns_ready_flushed":true,)"
    R"("data_plane_healthy":true,"data_plane_successes":3,"identity_path":"C:\\id.json"})";

// Replaces the first occurrence only and works on a copy, so the base text stays intact. If the
// fragment is absent, the check fails and replace then throws std::out_of_range, so a case cannot
// pass on unchanged text.
std::string with(std::string json, const std::string& from, const std::string& to) {
  auto at = json.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return json.replace(at, from.size(), to);
}

TEST(HelperRepliesTest, StatusRepliesAreReadStrictlyWhenRunning) {
  // With running false the other fields are not validated: the negative count and the text in
  // lifecycle_busy are ignored, and the view equals a default one.
  auto idle = parse_running_helper_status(R"({"running":false,"resolver_count":-1,"lifecycle_busy":"x"})");
  ASSERT_TRUE(idle.ok());
  EXPECT_EQ(*idle, HelperStatusView{});

  auto ready = parse_running_helper_status(kReady);
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  // A null is a legal value here and reads as empty; leaving the key out is refused below.
  EXPECT_EQ(ready->dns_healthy, std::nullopt);
  EXPECT_EQ(ready->identity_path, "C:\\id.json");
  EXPECT_EQ(ready->services_count, 2u);

  // A wrong type is reported like a missing field, so -1 and 1.5 both fail as unsigned. With two
  // fields missing, lifecycle_busy is named first because the fields are checked in a fixed order.
  // An identity path of blanks counts as empty.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"[]", "helper status omitted boolean 'running' field"},
      {"{", "invalid helper status JSON: "},
      {with(kReady, R"("lifecycle_busy":false,)", ""),
       "running helper status omitted boolean 'lifecycle_busy' field"},
      {with(with(kReady, R"("lifecycle_busy":false,)", ""), R"("resolver_count":1,)", ""),
       "running helper status omitted boolean 'lifecycle_busy' field"},
      {with(kReady, R"("resolver_count":1)", R"("resolver_count":-1)"),
       "running helper status omitted unsigned 'resolver_count' field"},
      {with(kReady, R"("resolver_count":1)", R"("resolver_count":1.5)"),
       "running helper status omitted unsigned 'resolver_count' field"},
      {with(kReady, R"("dns_healthy":null,)", ""),
       "running helper status omitted boolean-or-null 'dns_healthy' field"},
      {with(kReady, R"("C:\\id.json")", R"("  ")"),
       "running helper status omitted non-empty 'identity_path' field"},
  };
  for (const auto& [line, text] : refused) {
    auto view = parse_running_helper_status(line);
    ASSERT_FALSE(view.ok()) << line;
    // Only the start is compared, because the JSON parser's own detail follows the fixed text.
    EXPECT_EQ(view.error().message().substr(0, text.size()), text) << line;
  }
}

TEST(HelperRepliesTest, ReadinessNeedsEveryConsultedFact) {
  // The base reply has router_connected false and dns_healthy null and is still ready, so neither
  // of those values blocks readiness.
  EXPECT_TRUE(helper_status_fully_ready(kReady));
  EXPECT_FALSE(helper_status_fully_ready(
      with(kReady, R"("data_plane_healthy":true)", R"("data_plane_healthy":null)")));
  // A healthy data plane is not enough by itself: at least one success must have been counted.
  EXPECT_FALSE(
      helper_status_fully_ready(with(kReady, R"("data_plane_successes":3)", R"("data_plane_successes":0)")));
  EXPECT_FALSE(helper_status_fully_ready("not json"));
}

TEST(HelperRepliesTest, YesNoReadersProveOneFactEach) {
  EXPECT_TRUE(helper_status_matches_identity(kReady, "C:\\id.json"));
  // Paths are compared exactly, so even a drive letter in another case is a different identity.
  EXPECT_FALSE(helper_status_matches_identity(kReady, "c:\\id.json"));
  const std::string clean =
      R"({"running":false,"lifecycle_busy":false,"network_enabled":false,"resolver_count":0,"process_cleanup_confirmed":true})";
  EXPECT_TRUE(helper_status_confirms_cleanup(clean));
  // The first brace is the one that opens the object, so this puts a pid in front of the other
  // fields. A PID contradicts a finished clean-up, while a null pid is as good as none.
  EXPECT_FALSE(helper_status_confirms_cleanup(with(clean, "{", R"({"pid":12,)")));
  EXPECT_TRUE(helper_status_confirms_cleanup(with(clean, "{", R"({"pid":null,)")));
  // Idleness does not depend on running, but the count must be a real number: the text "0" in the
  // next check is refused.
  EXPECT_TRUE(helper_lifecycle_idle(with(clean, R"("running":false)", R"("running":true)")));
  EXPECT_FALSE(helper_lifecycle_idle(with(clean, R"("resolver_count":0)", R"("resolver_count":"0")")));
  EXPECT_EQ(helper_pid_from_status_reply(R"({"status":"idle","helper_pid":4242})"), 4242u);
  EXPECT_EQ(helper_pid_from_status_reply(R"({"status":"idle","helper_pid":0})"), std::nullopt);
  // 4294967296 is one above the 32-bit maximum; it must be refused, because cutting it down would
  // give 0.
  EXPECT_EQ(helper_pid_from_status_reply(R"({"status":"idle","helper_pid":4294967296})"), std::nullopt);
  // The PID itself is valid here; the status value is what rules it out.
  EXPECT_EQ(helper_pid_from_status_reply(R"({"status":"shutdown","helper_pid":7})"), std::nullopt);
  EXPECT_TRUE(helper_status_is_connected_or_idle(R"({"status":"connected"})"));
  EXPECT_FALSE(helper_status_is_connected_or_idle(R"({"status":"Idle"})"));
}

TEST(HelperRepliesTest, AcknowledgementsAndHelperTextsAreSanitised) {
  // An acknowledged command succeeds even if an old error text comes with it.
  EXPECT_TRUE(check_helper_command_ack(R"({"command_ok":true,"last_error":"x"})", "ziti_stop").ok());
  EXPECT_EQ(check_helper_command_ack(R"({"command_ok":false})", "ziti_stop").error().message(),
            "helper rejected command");
  EXPECT_EQ(check_helper_command_ack(R"({"command_ok":false,"last_error":" a\tb\n"})", "ziti_stop")
                .error()
                .message(),
            "a b");
  // The text "true" is not a boolean, so it counts as a missing acknowledgement and not as a
  // rejection.
  EXPECT_EQ(check_helper_command_ack(R"({"command_ok":"true"})", "ziti_pause").error().message(),
            "ziti_pause response omitted command_ok acknowledgement");
  EXPECT_EQ(
      check_helper_command_ack("x", "ziti_stop").error().message().rfind("Invalid ziti_stop response: ", 0),
      0u);

  auto empty_error = parse_running_helper_status(R"({"running":false,"last_error":"  "})");
  // A blank error still means that the helper reported one, so a general text replaces it instead
  // of its being dropped.
  EXPECT_EQ(empty_error->last_error, "helper reported an error");
  EXPECT_EQ(sanitize_helper_text(std::string(2000, 'a'), 1024).size(), 1024u);
  // "é" is two bytes: one that would straddle byte 1024 is dropped whole.
  std::string text = std::string(1023, 'a') + "\xC3\xA9";
  // 1023 letters and two bytes make 1025. Cutting at 1024 would leave half a character and invalid
  // UTF-8, so the result is 1023 bytes long.
  EXPECT_EQ(sanitize_helper_text(text, 1024), std::string(1023, 'a'));
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fb" would be
  // read as one escape. DEL and the two-byte control character U+0085 each become a single space.
  EXPECT_EQ(sanitize_helper_text("a\x7f"
                                 "b\xC2\x85"
                                 "c",
                                 100),
            "a b c");

  // The reader takes the result of the exchange, so a failed exchange passes through with a prefix
  // and nothing is parsed.
  EXPECT_EQ(query_helper_ziti_stats(Result<std::string>(Error("down"))).error().message(),
            "Unable to query helper ziti stats: down");
  EXPECT_EQ(query_helper_ziti_status(Result<std::string>(std::string("{")))
                .error()
                .message()
                .rfind("Invalid ziti_status JSON: ", 0),
            0u);
}

TEST(HelperRepliesTest, FailureClassesFollowTheirPhrases) {
  struct Case {
    std::string text;
    bool transient;
    bool uncertain;
  };
  // Transient means the request may be sent again; uncertain means the helper may already have
  // acted on it. Only the response time-out separates the two: it is uncertain but not transient.
  // The connect failure contains the word "timeout" and is still neither, so that word alone must
  // not decide the class.
  const std::vector<Case> cases = {
      {"IPC x request exceeds 65536 bytes", false, false},
      {"IPC x operation timed out after 4000ms", true, true},
      {"Failed to connect to helper pipe (timeout): gone (os error 2)", false, false},
      {"IPC write timeout", true, true},
      {"IPC write failed: broken", true, true},
      {"IPC x response timed out after 4000ms", false, true},
      {"IPC x response read failed: broken", true, true},
      {"Helper closed x IPC before sending a response", true, true},
      {"Helper closed x IPC with an incomplete response", true, true},
      {"IPC x response exceeds 524288 bytes", false, false},
      {"IPC x response is not valid UTF-8", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transient_helper_ipc_error(c.text), c.transient) << c.text;
    EXPECT_EQ(is_uncertain_helper_ipc_error(c.text), c.uncertain) << c.text;
  }
  for (const char* cmd : {"status", "stats", "ziti_status", "ziti_stats", "ziti_network_changed"}) {
    EXPECT_TRUE(is_idempotent_helper_command(cmd)) << cmd;
  }
  for (const char* cmd :
       {"ziti_start", "ziti_stop", "ziti_pause", "ziti_reset_identity", "shutdown", "Status"}) {
    // "Status" is in this list because command names are matched with their case; the others
    // change the helper's state, so repeating them could act twice.
    EXPECT_FALSE(is_idempotent_helper_command(cmd)) << cmd;
  }
}

}  // namespace
}  // namespace corvane::client
