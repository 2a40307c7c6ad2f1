// The broker's wire records, its state's random texts and the session capabilities.
#include <gtest/gtest.h>

#include <regex>

#include "base/base64url.h"
#include "helper_client/legacy_access_token.h"
#include "link_broker/broker_protocol.h"
#include "link_broker/broker_sessions.h"
#include "link_broker/link_broker.h"
#include "link_broker/token_requests.h"

namespace corvane::client {
namespace {

// Surrounding whitespace, an unknown `client` object and a null `service` are all accepted, the
// null being read as absent. The two-character hash passes as well: parsing checks only that it is
// a string, and its length matters later, when the token request goes to the interface.
TEST(BrokerRequestReading, AcceptsTheRecordAndRefusesWhatIsNotExactlyOneRequestObject) {
  auto read = parse_broker_request(
      " {\"protocol_version\":1,\"request_id\":\"r\",\"operation\":\"status\",\"capability\":\"c\","
      "\"client\":{\"name\":\"cvcli\"},\"service\":null,\"rejected_token_sha256\":\"ab\"}\n");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->protocol_version, 1u);
  EXPECT_EQ(read->operation, "status");
  EXPECT_EQ(read->capability, "c");
  EXPECT_EQ(read->service, std::nullopt);
  EXPECT_EQ(read->rejected_token_sha256, "ab");

  // Each text departs from a readable request in one way. The version must be an integer that fits
  // 32 unsigned bits, so "1", 1.0 and -1 fail, and so does 4294967296, one past the largest value.
  // A repeated key is refused rather than letting the last one win, and a null `request_id` is
  // refused although a null `service` is fine.
  for (const char* bad : {
           "\n",
           R"({"protocol_version":1,"request_id":"r","operation":"status"} {})",
           R"({"protocol_version":1,"request_id":"r","request_id":"s","operation":"status"})",
           R"({"protocol_version":"1","request_id":"r","operation":"status"})",
           R"({"protocol_version":1.0,"request_id":"r","operation":"status"})",
           R"({"protocol_version":-1,"request_id":"r","operation":"status"})",
           R"({"protocol_version":4294967296,"request_id":"r","operation":"status"})",
           R"({"request_id":"r","operation":"status"})",
           R"({"protocol_version":1,"request_id":null,"operation":"status"})",
           R"({"protocol_version":1,"request_id":"r","operation":"status","capability":7})",
           R"(["protocol_version"])",
       }) {
    EXPECT_FALSE(parse_broker_request(bad)) << bad;
  }
}

// A record can parse and still be unusable. The two stages differ for the client: text that does
// not parse gets no answer at all, while an unusable record gets a PROTOCOL_ERROR reply that
// repeats its request id.
TEST(BrokerRequestReading, VersionAndRequestIdRules) {
  struct Case {
    std::uint32_t version;
    std::string id;
    bool usable;
  };
  // The id may be 128 bytes long but not 129, must not be blank and must be ASCII: the two bytes
  // after `r` are one accented letter in UTF-8. Spaces around a visible character do no harm, so "
  // r " passes.
  const std::vector<Case> cases = {
      {1, std::string(128, 'a'), true},
      {1, std::string(129, 'a'), false},
      {1, "   ", false},
      {1, "", false},
      {1, "r\xc3\xa9", false},
      {2, "r", false},
      {1, " r ", true},
  };
  for (const Case& c : cases) {
    BrokerRequest request;
    request.protocol_version = c.version;
    request.request_id = c.id;
    EXPECT_EQ(is_usable_broker_request(request), c.usable) << c.version << " '" << c.id << "'";
  }
}

// The whole text is compared, so a changed member order fails here even though the JSON would mean
// the same.
TEST(BrokerResponseWriting, MembersInOrderAbsentOnesLeftOut) {
  EXPECT_EQ(encode_broker_response(broker_error_response("r1", "PROTOCOL_ERROR", "Invalid Broker request")),
            R"({"protocol_version":1,"request_id":"r1","success":false,)"
            R"("error":{"code":"PROTOCOL_ERROR","message":"Invalid Broker request"}})");
  BrokerResponse token;
  token.request_id = "r2";
  token.success = true;
  token.connected = true;
  token.authenticated = true;
  token.audience = "https://api.corvane.ai/my-ocr-app";
  token.access_token = "tok";
  // 1772352000 is 08:00:00 UTC on 1 March 2026. The offset is written as +00:00, not as Z.
  token.expires_at = broker_expiry_text(1772352000);
  EXPECT_EQ(encode_broker_response(token),
            R"({"protocol_version":1,"request_id":"r2","success":true,"connected":true,"authenticated":true,)"
            R"("audience":"https://api.corvane.ai/my-ocr-app","access_token":"tok",)"
            R"("expires_at":"2026-03-01T08:00:00+00:00"})");
  // A false `connected` is still written. Only a member that was never set is left out, which is
  // why the error reply above shows neither `connected` nor `authenticated`.
  BrokerResponse status;
  status.request_id = "r3";
  status.success = true;
  status.connected = false;
  status.authenticated = true;
  EXPECT_EQ(
      encode_broker_response(status),
      R"({"protocol_version":1,"request_id":"r3","success":true,"connected":false,"authenticated":true})");
}

// 253402300799 is the last second of the year 9999. One second more would need a five-digit year,
// so there is no text for it instead of a malformed one.
TEST(BrokerResponseWriting, ExpiryIsWrittenOnlyWithinTheDateRange) {
  EXPECT_EQ(broker_expiry_text(253402300799), "9999-12-31T23:59:59+00:00");
  EXPECT_EQ(broker_expiry_text(253402300800), std::nullopt);
  EXPECT_EQ(broker_expiry_text(0), "1970-01-01T00:00:00+00:00");
}

// The C++ literal stands for a name that begins with two backslashes. JSON doubles each backslash,
// so the raw string shows four at the start and two around `pipe`.
TEST(BrokerDescriptor, CompactKeysInOrderBackslashesEscaped) {
  EXPECT_EQ(
      encode_broker_descriptor("\\\\.\\pipe\\corvane-link-cvcli-ab", "cap"),
      R"({"protocol_version":1,"endpoint":"\\\\.\\pipe\\corvane-link-cvcli-ab","bootstrap_capability":"cap"})");
}

TEST(BrokerState, EndpointAndCapabilitiesAreFreshVersion4Uuids) {
  // A version 4 UUID without hyphens: 12 free digits, the version digit 4, 3 free digits, a
  // variant digit from 8 to b, then 15 more, 32 in all.
  const std::regex uuid_hex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  auto a = new_broker_state();
  auto b = new_broker_state();
  // This has to stop the test on failure, because the next line cuts the prefix off by its length.
  ASSERT_TRUE(a->endpoint.starts_with(kBrokerPipePrefix));
  EXPECT_TRUE(std::regex_match(a->endpoint.substr(kBrokerPipePrefix.size()), uuid_hex)) << a->endpoint;
  // The capability is three such UUIDs in a row, 3 × 32 = 96 digits. The loop checks each block by
  // itself, so the version and variant digits must be right in all three.
  ASSERT_EQ(a->bootstrap_capability.size(), 96u);
  for (std::size_t i = 0; i < 96; i += 32) {
    EXPECT_TRUE(std::regex_match(a->bootstrap_capability.substr(i, 32), uuid_hex)) << a->bootstrap_capability;
  }
  EXPECT_NE(a->endpoint, b->endpoint);
  EXPECT_NE(a->bootstrap_capability, b->bootstrap_capability);
}

// Names match exactly, without case folding or trimming. "llm-recovery" is the service name the
// broker puts in its own refresh events for the model proxy, so a client asking for it finds no
// audience.
TEST(BrokerServices, AudiencesOfTheBuiltInServicesOnly) {
  EXPECT_EQ(service_audience("ocr"), "https://api.corvane.ai/my-ocr-app");
  EXPECT_EQ(service_audience("asr"), "https://asr.corvane.ai/api");
  EXPECT_EQ(service_audience("app-store"), "https://app-store.corvane.ai/api");
  for (const char* other : {"", "OCR", "llm-recovery", "ocr "})
    EXPECT_EQ(service_audience(other), std::nullopt);
}

// Everything else becomes TOKEN_REFRESH_FAILED, including codes the broker itself uses, such as
// BROKER_UNAVAILABLE, and a passed code in lower case.
TEST(BrokerErrorCodes, OnlyTheFivePassedCodesSurviveFromTheInterface) {
  for (const char* passed : {"LINK_REAUTH_REQUIRED", "AUDIENCE_NOT_ALLOWED", "LINK_NOT_LOGGED_IN",
                             "LINK_NOT_CONNECTED", "SESSION_CHANGED"}) {
    EXPECT_EQ(normalize_broker_error_code(passed), passed);
  }
  for (const char* other : {"", "TOKEN_RESPONSE_INVALID", "BROKER_UNAVAILABLE", "link_not_connected", "x"}) {
    EXPECT_EQ(normalize_broker_error_code(other), "TOKEN_REFRESH_FAILED") << other;
  }
}

// The first argument is the connecting user, the second the broker's own. Root may connect to
// anyone's broker, but a broker run by root does not serve user 1000.
TEST(BrokerPeers, OnlyTheOwnUserAndTheSystemMayConnect) {
  EXPECT_TRUE(broker_peer_allowed(1000, 1000));
  EXPECT_TRUE(broker_peer_allowed(0, 1000));
  EXPECT_TRUE(broker_peer_allowed(0, 0));
  EXPECT_FALSE(broker_peer_allowed(65534, 1000));
  EXPECT_FALSE(broker_peer_allowed(1000, 0));
}

// --- sign-in snapshot and sessions ---------------------------------------------------------------

std::string jwt_with(std::string_view payload) {
  // Only the payload varies between tests; the first and last parts are fixed text.
  return "eyJhbGciOiJub25lIn0." + base64url_encode(payload) + ".sig";
}

// Holds an app state whose token cell feeds the snapshot test, and a registry for the session
// tests. The two are not linked: session checks get their snapshot passed in, so signing in here
// ends no session by itself.
class BrokerSessionsTest : public ::testing::Test {
 protected:
  // Writes the token straight into the cell, with an expiry counted from the current second;
  // without a token it empties the cell. It leaves `sign_ins` alone, so a test that needs another
  // count sets it itself.
  void sign_in(std::optional<std::string> token, std::int64_t expires_in = 600) {
    auto held = state_->access_token_cell->lock();
    if (token) {
      **held = TokenRecord{*token, static_cast<std::int64_t>(unix_time_now()) + expires_in};
    } else {
      **held = std::nullopt;
    }
  }
  // A missing subject means signed out here, with a sign-in count of 0. Being signed in without a
  // subject cannot be expressed this way, so the table of cases builds its snapshots directly.
  Status check(const std::string& capability, std::uint64_t generation, std::optional<std::string> subject) {
    return check_broker_session(registry_, capability, generation,
                                SignInSnapshot{subject.has_value(), subject, 0});
  }
  std::shared_ptr<AppState> state_ = make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                                                    make_settings_cell(AppSettings{}), nullptr, nullptr);
  BrokerSessionRegistry registry_;
};

TEST_F(BrokerSessionsTest, SnapshotFromTheInMemoryToken) {
  EXPECT_FALSE(cached_access_token_claims(*state_).signed_in);
  sign_in(jwt_with(R"({"sub":"user-a"})"));
  SignInSnapshot snapshot = cached_access_token_claims(*state_);
  EXPECT_TRUE(snapshot.signed_in);
  EXPECT_EQ(snapshot.subject, "user-a");
  // A blank subject counts as none, yet the user remains signed in.
  sign_in(jwt_with(R"({"sub":"  "})"));
  EXPECT_EQ(cached_access_token_claims(*state_).subject, std::nullopt);
  sign_in(jwt_with(R"({"sub":" b "})"));
  EXPECT_EQ(cached_access_token_claims(*state_).subject, " b ") << "used untrimmed";
  // A token whose claims cannot be read still counts as a sign-in while it has not expired; only
  // the subject is missing.
  sign_in("not-a-jwt");
  snapshot = cached_access_token_claims(*state_);
  EXPECT_TRUE(snapshot.signed_in);
  EXPECT_EQ(snapshot.subject, std::nullopt);
  sign_in(jwt_with(R"({"sub":"user-a"})"), 0);
  EXPECT_FALSE(cached_access_token_claims(*state_).signed_in) << "an expiry of the current second has passed";
  // The sign-in count comes along, signed in or not.
  state_->sign_ins = 3;
  EXPECT_EQ(cached_access_token_claims(*state_).sign_ins, 3u);
  sign_in(jwt_with(R"({"sub":"user-a"})"));
  EXPECT_EQ(cached_access_token_claims(*state_).sign_ins, 3u);
}

TEST_F(BrokerSessionsTest, ASessionLastsOnlyAsLongAsTheSignInItWasTakenIn) {
  const SignInSnapshot signed_out{};
  // Signed in as `subject` after `sign_ins` sign-ins.
  const auto as = [](std::optional<std::string> subject, std::uint64_t sign_ins = 0) {
    return SignInSnapshot{true, std::move(subject), sign_ins};
  };
  struct Case {
    const char* name;
    SignInSnapshot taken_in;
    std::vector<std::pair<std::uint64_t, SignInSnapshot>> passing;  // checks that pass, in order
    std::pair<std::uint64_t, SignInSnapshot> ending;                // the check that ends it
  };
  // A session ends when the generation or the sign-in count moves, or when a user appears whom it
  // was not taken for. An expired token alone ends nothing: alice's session passes a signed-out
  // check with the count still 0, then fails for bob at count 1. Her renewed tokens leave the
  // count at 0 and pass; her new sign-in raises it to 1 and ends the session.
  const Case cases[] = {
      {"signed out, then a sign-in", signed_out, {{1, signed_out}, {1, signed_out}}, {1, as("b", 1)}},
      {"signed out, then a user's stored token", signed_out, {{1, signed_out}}, {1, as("b")}},
      {"signed out, then a logout", signed_out, {{1, signed_out}}, {2, signed_out}},
      {"alice, her token expired meanwhile, then bob",
       as("a"),
       {{1, as("a")}, {1, signed_out}},
       {1, as("b", 1)}},
      {"alice, her tokens renewed, then her sign-in again",
       as("a"),
       {{1, as("a")}, {1, as("a")}},
       {1, as("a", 1)}},
      {"alice, her token expired meanwhile, then her sign-in again",
       as("a"),
       {{1, signed_out}},
       {1, as("a", 1)}},
      {"alice, then her logout and sign-in again", as("a"), {{1, as("a")}}, {2, as("a", 1)}},
      {"signed in without a usable subject, then a user with one",
       as(std::nullopt),
       {{1, as(std::nullopt)}},
       {1, as("x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each session is issued in generation 1, so a 2 in the table stands for a logout since then.
    auto capability = issue_broker_session(registry_, 1, c.taken_in);
    ASSERT_TRUE(capability);
    for (const auto& [generation, now] : c.passing)
      EXPECT_TRUE(check_broker_session(registry_, *capability, generation, now));
    const Status ended = check_broker_session(registry_, *capability, c.ending.first, c.ending.second);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().message(), "SESSION_CHANGED");
    // Ended for good: neither the first state nor anything else brings it back.
    EXPECT_FALSE(check_broker_session(registry_, *capability, 1, c.taken_in));
  }

  EXPECT_FALSE(check("", 1, std::nullopt));
  // A fresh random text has the right form but was never issued, so form alone does not make a
  // session.
  EXPECT_FALSE(check(new_bootstrap_capability(), 1, std::nullopt));
  const Status absent = check_broker_session(registry_, std::nullopt, 1, signed_out);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "SESSION_CHANGED");
}

// The registry holds at most 64 sessions, and a check that passes counts as a use. `check` without
// a subject builds the same signed-out snapshot the sessions are issued with, so only eviction can
// make one fail.
TEST_F(BrokerSessionsTest, The65thSessionEvictsTheLeastRecentlyUsed) {
  std::vector<std::string> issued;
  for (int i = 0; i < 64; ++i) issued.push_back(*issue_broker_session(registry_, 1, SignInSnapshot{}));
  ASSERT_TRUE(check(issued[0], 1, std::nullopt));  // the oldest is used again: issued[1] is now the oldest
  // The 65th session pushes out issued[1], since issued[0] has just moved to the recent end.
  auto newest = issue_broker_session(registry_, 1, SignInSnapshot{});
  ASSERT_TRUE(newest);
  EXPECT_TRUE(check(issued[0], 1, std::nullopt));
  EXPECT_FALSE(check(issued[1], 1, std::nullopt));
  EXPECT_TRUE(check(issued[2], 1, std::nullopt));
  EXPECT_TRUE(check(*newest, 1, std::nullopt));
  // The failed check of issued[1] has neither put it back nor removed another.
  EXPECT_EQ((*registry_.lock())->size(), 64u);
}

}  // namespace
}  // namespace corvane::client
