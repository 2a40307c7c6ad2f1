/*
 * Exercises the provisioning client from the retry delay and message helpers up to whole requests
 * against a fake HTTP API. The fixture starts a fake server for each test with shortened timings;
 * a test queues replies, runs a fetch to its end and then checks both the result and how many
 * requests arrived. Those counts are what tell a retry from a single attempt. Other tests feed
 * JSON straight to the parsers and mapping functions, without a server.
 */
#include <gtest/gtest.h>

#include "provisioning_test_support.h"

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json.h"
#include "net/headers.h"
#include "provisioning/provisioning_helpers.h"
#include "provisioning/provisioning_routes.h"
#include "provisioning/provisioning_transport.h"
#include "testkit/contracts.h"
#include "testkit/fake_provisioning_api.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testkit::FakeProvisioningApi;
using testkit::FakeReply;
using Clock = std::chrono::steady_clock;

using testing::run;

// Body limit and other settings keep their defaults. The idle limit is a tenth of the total, so a
// stalled body meets the idle limit first.
ProvisioningTimings short_timings() {
  ProvisioningTimings timings;
  timings.body_idle = 150ms;
  timings.body_total = 1500ms;
  timings.retry_base = 5ms;
  timings.retry_spread = 5;
  timings.retry_cap = 60ms;
  return timings;
}

TEST(ProvisionRetryDelay, HonoursRetryAfterWithinTheBaseAndTheCap) {
  auto delay_for = [](std::optional<std::string> retry_after) {
    net::Headers headers;
    if (retry_after) headers.add("Retry-After", *retry_after);
    return provision_retry_delay(&headers);
  };
  // Repeated because the delay without a header varies within a range, and one draw would say
  // little about its bounds.
  for (int i = 0; i < 20; ++i) {
    auto none = provision_retry_delay(nullptr);
    EXPECT_GE(none, 350ms);
    EXPECT_LE(none, 600ms);
  }
  // Spaces around the number and a leading plus are accepted. One second is already above the
  // range of the base delay, so the result is exact.
  EXPECT_EQ(delay_for(" 1 "), 1000ms);
  EXPECT_EQ(delay_for("+2"), 2000ms);
  EXPECT_EQ(delay_for("120"), 3000ms);
  EXPECT_EQ(delay_for("99999999999999999999999"), 3000ms);  // saturates, then capped
  // Ten minutes is far beyond the three-second cap, so the time the test itself takes cannot
  // change the result.
  const auto ten_minutes_ahead = std::chrono::system_clock::now() + 10min;
  const std::time_t ahead = std::chrono::system_clock::to_time_t(ten_minutes_ahead);
  char date[64];
  std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&ahead));
  EXPECT_EQ(delay_for(date), 3000ms);
  // Zero, a past date, a word, a control character, a negative number and an empty value all leave
  // the plain base delay.
  for (const char* base_only : {"0", "Sun, 06 Nov 1994 08:49:37 GMT", "soon", "1\x01", "-5", ""}) {
    auto wait = delay_for(base_only);
    EXPECT_GE(wait, 350ms) << base_only;
    EXPECT_LE(wait, 600ms) << base_only;
  }
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:37 +0100"), 0ms);
}

TEST(ExtractServerErrorMessage, FindsTheServersMessageAndHidesTokens) {
  // Three parts joined by dots, 83 characters long, in the shape of a signed token.
  const std::string token = std::string(40, 'a') + "." + std::string(40, 'b') + "." + "c";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The table also fixes the order of the fields, with "message" before "error", the turning of
  // line breaks and tabs into spaces, and the cut from 500 characters to 300. A body that is not
  // JSON or has no text leaves the status line alone.
  const std::vector<Case> cases = {
      {403, R"({"error":{"message":"Device limit reached"}})", "403 Forbidden Device limit reached"},
      {429, R"({"error":"quota"})", "429 Too Many Requests quota"},
      {400, R"({"message":"bad","error":"other"})", "400 Bad Request bad"},
      {500, R"({"error":{"code":7}})", "500 Internal Server Error"},
      {502, "<html>Bad Gateway</html>", "502 Bad Gateway"},
      {599, "", "599 <unknown status code>"},
      {400, R"({"message":"line\nbreak\tand tab"})", "400 Bad Request line break and tab"},
      {401, R"({"message":")" + token + R"("})", "401 Unauthorized"},
      {401, R"({"message":"a )" + token + R"("})", "401 Unauthorized a " + token},
      {401, R"({"message":"refresh_token=r3fr3sh is revoked"})", "401 Unauthorized"},
      {400, R"({"message":"   "})", "400 Bad Request"},
      {400, R"({"message":")" + std::string(500, 'x') + R"("})", "400 Bad Request " + std::string(300, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_server_error_message(c.status, c.body), c.expected) << c.body;
}

TEST(BuildEnrollRequest, TwoBodiesDifferOnlyInTheirRequestId) {
  auto first = build_enroll_request("Laptop", std::string(64, 'a'), "windows");
  auto second = build_enroll_request("Laptop", std::string(64, 'a'), "windows");
  // The text is cut just before the word request_id, so the expected string ends with the comma
  // and the opening quote of that key. This also fixes the order of the fields.
  EXPECT_EQ(
      to_compact_json(first).substr(0, to_compact_json(first).find("request_id")),
      R"({"device_name":"Laptop","machine_id":")" + std::string(64, 'a') + R"(","platform":"windows",")");
  // 36 characters is the length of a UUID in its usual text form.
  ASSERT_EQ(first["request_id"].get<std::string>().size(), 36u);
  EXPECT_NE(first["request_id"], second["request_id"]);
  // With the identifier removed from both, the rest must be equal.
  first.erase("request_id");
  second.erase("request_id");
  EXPECT_EQ(first, second);
}

class ProvisioningApiTest : public ::testing::Test {
 protected:
  ProvisioningApiTest() : timings_(short_timings()), api_(FakeProvisioningApi::start("token-1")) {}

  // Two slashes at the end of the base URL are dropped before the route.
  std::string base() const { return api_->base_url() + "//"; }

  // Declared before the fake API, so the short timings are in place before it starts and are
  // destroyed after it.
  ScopedProvisioningTimings timings_;
  std::unique_ptr<FakeProvisioningApi> api_;
};

TEST_F(ProvisioningApiTest, RetryableStatusThenSuccessGivesTheSecondAnswer) {
  api_->set_catalog(R"([{"id":"a","name":"A"}])");
  // The queued 503 answers the first request; the second gets the catalogue set above.
  api_->fail_next("GET", "/api/v1/apps", {FakeProvisioningApi::busy(503, "0")});
  auto catalog = run(fetch_app_catalog(base(), "token-1"));
  ASSERT_TRUE(catalog) << catalog.error().message();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_EQ((*catalog)[0].id, "a");
  // Two requests show that the first refusal was followed by a retry and not reported.
  EXPECT_EQ(api_->requests("GET", "/api/v1/apps").size(), 2u);
}

TEST_F(ProvisioningApiTest, RetryAfterIsCappedAndTwoRefusalsGiveTheLastMessage) {
  // The first refusal asks for 120 seconds, which the short timings cap at 60 ms. The second is
  // final, so its status and message are the ones the caller sees.
  api_->fail_next(
      "GET", "/api/v1/apps",
      {FakeProvisioningApi::busy(429, "120"), FakeReply::json(503, R"({"error":{"message":"still down"}})")});
  const auto started = Clock::now();
  auto catalog = run(fetch_app_catalog(base(), "token-1"));
  const auto took = Clock::now() - started;
  ASSERT_FALSE(catalog);
  EXPECT_EQ(catalog.error().message(), "app catalog failed: 503 Service Unavailable still down");
  EXPECT_GE(took, short_timings().retry_cap);  // the capped wait, not 120 s
  // A generous upper bound, so that a slow machine does not fail the test while an uncapped wait
  // still would.
  EXPECT_LT(took, 2s);
}

TEST_F(ProvisioningApiTest, RefusalsThatAreNotRetryableAndRedirectsAreReturnedAfterOneAttempt) {
  // A 302 is neither a success nor retryable, so it comes back as a refusal with its own status
  // text.
  api_->fail_next("GET", "/api/v1/ziti/identity/status",
                  {FakeReply::json(302, "").with_header("Location", api_->base_url() + "/elsewhere")});
  auto redirected = run(fetch_identity_status(base(), "token-1", std::string(64, 'a')));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message(), "verify failed: 302 Found");
  // Nothing reached the target of the Location header, so the redirect was not followed.
  EXPECT_TRUE(api_->http().requests("GET", "/elsewhere").empty());

  auto unauthorized = run(fetch_identity_status(base(), "wrong-token", std::string(64, 'a')));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().message(),
            "verify failed: 401 Unauthorized missing or invalid bearer token");
  // One request for the redirect and one for the wrong token: neither was repeated.
  EXPECT_EQ(api_->requests("GET", "/api/v1/ziti/identity/status").size(), 2u);
}

TEST_F(ProvisioningApiTest, BodiesOverTheLimitFailAtOnceAndTheLimitItselfIsAccepted) {
  // 4194304 bytes is 4 MiB, the body limit in force here because the short timings do not change
  // it.
  api_->fail_next("GET", "/api/v1/ziti/services", {FakeProvisioningApi::sized_body(4194304)});
  auto exact = run(fetch_ziti_services(base(), "token-1"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_TRUE(exact->empty());

  // The spaces fill the limit exactly and the closing "[]" takes the body two bytes past it, to
  // 4194306.
  FakeReply chunked = FakeProvisioningApi::stalled_body(std::string(4194304, ' '), "[]", 0ms);
  for (auto reply : {FakeProvisioningApi::sized_body(4194305), chunked}) {
    // Counted anew on each pass, since the fake keeps the requests of the earlier ones.
    const auto before = api_->requests("GET", "/api/v1/ziti/services").size();
    api_->fail_next("GET", "/api/v1/ziti/services", {reply});
    auto over = run(fetch_ziti_services(base(), "token-1"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "ziti services response exceeds 4194304 bytes");
    // One more request than before: a body that is too large is not asked for again.
    EXPECT_EQ(api_->requests("GET", "/api/v1/ziti/services").size(), before + 1);
  }
}

TEST_F(ProvisioningApiTest, StalledBodiesAreAskedAgainOnlyWhenTheStatusAllowsIt) {
  // Longer than the 150 ms idle limit and shorter than the 1500 ms total, so the idle text is the
  // one expected.
  const auto stall = 1000ms;
  // Two stalled replies are queued because the first is retried; with one, the second attempt
  // would get an ordinary answer.
  api_->fail_next("GET", "/api/v1/apps",
                  {FakeProvisioningApi::stalled_body("[", "]", stall),
                   FakeProvisioningApi::stalled_body("[", "]", stall)});
  auto twice = run(fetch_app_catalog(base(), "token-1"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "app catalog response body was idle for 150ms");
  EXPECT_EQ(api_->requests("GET", "/api/v1/apps").size(), 2u);

  FakeReply not_found = FakeProvisioningApi::stalled_body("{", "}", stall);
  // The same stall under a status that is not retryable. The count below rises from two to three,
  // so there was a single attempt.
  not_found.status = 404;
  api_->fail_next("GET", "/api/v1/apps", {not_found});
  auto once = run(fetch_app_catalog(base(), "token-1"));
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "app catalog response body was idle for 150ms");
  EXPECT_EQ(api_->requests("GET", "/api/v1/apps").size(), 3u);

  // The byte 0xff cannot occur in UTF-8. The body arrives whole but is refused, and the count of
  // four shows it was not requested again.
  api_->fail_next("GET", "/api/v1/apps", {FakeReply::json(200, "[\"\xff\"]")});
  auto invalid = run(fetch_app_catalog(base(), "token-1"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "app catalog response is not valid UTF-8");
  EXPECT_EQ(api_->requests("GET", "/api/v1/apps").size(), 4u);
}

TEST_F(ProvisioningApiTest, TransportFailuresAreTriedTwiceAndReportTheLabel) {
  // Started and stopped at once to get a well-formed address whose server is gone.
  auto closed = FakeProvisioningApi::start("token-1");
  const std::string gone = closed->base_url();
  closed.reset();
  auto services = run(fetch_ziti_services(gone, "token-1"));
  ASSERT_FALSE(services);
  // rfind with position 0 tests for a prefix. The rest of the text comes from the transport and
  // differs between systems, so it is left out of the comparison.
  EXPECT_EQ(services.error().message().rfind("ziti services request failed: ", 0), 0u)
      << services.error().message();

  // The line break makes the token unfit for a header, so the request fails under the same label
  // and the fake receives nothing.
  auto header_token = run(fetch_ziti_services(base(), "bad\r\ntoken"));
  ASSERT_FALSE(header_token);
  EXPECT_EQ(header_token.error().message().rfind("ziti services request failed: ", 0), 0u);
  EXPECT_TRUE(api_->requests("GET", "/api/v1/ziti/services").empty());
}

TEST_F(ProvisioningApiTest, EnrolmentRetriesWithTheSameRequestIdAndParsesStrictly) {
  // A 500 is retryable for the POST as well, so the enrolment is sent a second time.
  api_->fail_next("POST", "/api/v1/ziti/enroll", {FakeReply::json(500, R"({"message":"try again"})")});
  auto client = provisioning_client();
  ASSERT_TRUE(client);
  auto body = build_enroll_request("Laptop", std::string(64, 'b'), "windows");
  auto enrolled = run(
      request_ziti_enrollment(provisioning_url(base(), "/api/v1/ziti/enroll"), "token-1", **client, body));
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->identity_id, "identity-1");
  auto requests = api_->requests("POST", "/api/v1/ziti/enroll");
  ASSERT_EQ(requests.size(), 2u);
  // The whole bodies are compared: a retry must repeat the request_id, which it would not if the
  // body were built again for each attempt.
  EXPECT_EQ(requests[0].body, requests[1].body);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(parse_json_strict(requests[1].body)->at("request_id"), body["request_id"]);

  // A well-formed answer that lacks one required field, role_attrs.
  api_->set_enroll_body(R"({"identity_id":"x","ott_jwt":"t","controller_url":"c"})");
  auto missing = run(
      request_ziti_enrollment(provisioning_url(base(), "/api/v1/ziti/enroll"), "token-1", **client, body));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "ziti enroll parse: missing field `role_attrs`");
  // Three in total, so the answer that failed to parse was not followed by another request.
  EXPECT_EQ(api_->requests("POST", "/api/v1/ziti/enroll").size(), 3u);

  // The queued 403 is served ahead of the enrolment body set above.
  api_->fail_next("POST", "/api/v1/ziti/enroll",
                  {FakeReply::json(403, R"({"error":{"message":"Device limit reached"}})")});
  auto refused = run(
      request_ziti_enrollment(provisioning_url(base(), "/api/v1/ziti/enroll"), "token-1", **client, body));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ziti enroll failed: 403 Forbidden Device limit reached");
}

TEST(AppCatalogMapping, ChoosesActionAndFallbackLinksByPlatform) {
  struct Case {
    std::string entry;
    bool web_capable;
    std::optional<std::string> action_url;
    std::optional<std::string> fallback_url;
  };
  // A filled Windows target goes before launch_url, and launch_url before the web target, even
  // when it is empty: the second entry gives "" and not "w". For the fall-back, a filled Windows
  // address goes before the web one, while an empty one is passed over. Platform actions given as
  // an array are ignored.
  const std::vector<Case> cases = {
      {R"({"id":"a","name":"A"})", false, std::nullopt, std::nullopt},
      {R"({"id":"a","name":"A","launch_url":"","platform_actions":{"web":{"target":"w"}}})", true, "",
       std::nullopt},
      {R"({"id":"a","name":"A","launch_url":"l","platform_actions":{"windows":{"target":"t"}}})", true, "t",
       std::nullopt},
      {R"({"id":"a","name":"A","platform_actions":{"web":{"target":"w","fallback_url":"f"}}})", true, "w",
       "f"},
      {R"({"id":"a","name":"A","platform_actions":{"web":{"target":""}}})", false, std::nullopt,
       std::nullopt},
      {R"({"id":"a","name":"A","platform_actions":{"windows":{"target":"","fallback_url":""},"web":{"fallback_url":"f"}}})",
       false, std::nullopt, "f"},
      {R"({"id":"a","name":"A","platform_actions":{"windows":{"fallback_url":"wf"},"web":{"fallback_url":"f"}}})",
       false, std::nullopt, "wf"},
      {R"({"id":"a","name":"A","platform_actions":[{"windows":{"target":"t"}}]})", false, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto catalog = parse_app_catalog("[" + c.entry + "]");
    ASSERT_TRUE(catalog) << c.entry << ": " << catalog.error().message();
    auto service = catalog_entry_to_service((*catalog)[0]);
    EXPECT_EQ(service.web_capable, c.web_capable) << c.entry;
    EXPECT_EQ(service.action_url, c.action_url) << c.entry;
    EXPECT_EQ(service.fallback_url, c.fallback_url) << c.entry;
    // Intercept data belongs to the Ziti services list; a catalogue entry gives none.
    EXPECT_FALSE(service.intercept_host || service.intercept_port);
  }
}

TEST(ProvisioningRecords, RefuseWhatTheRecordsDoNotAllow) {
  // In order: an object around the list, a missing name, null where a list is needed, null where a
  // boolean is needed, a repeated key, and no text at all.
  const std::vector<std::string> bad_catalogs = {R"({"data":[]})",
                                                 R"([{"id":"a"}])",
                                                 R"([{"id":"a","name":"A","tags":null}])",
                                                 R"([{"id":"a","name":"A","authorized":null}])",
                                                 R"([{"id":"a","id":"b","name":"A"}])",
                                                 ""};
  for (const auto& body : bad_catalogs) EXPECT_FALSE(parse_app_catalog(body)) << body;
  // Spaces around the array are allowed, and an empty catalogue is a valid one.
  EXPECT_TRUE(parse_app_catalog(" [] ")->empty());

  // A negative port is kept as it stands, an unknown field is ignored, and a null port reads the
  // same as a missing one.
  auto services = parse_ziti_services(
      R"([{"id":"s","name":"S","authorized":true,"intercept_port":-5,"extra":{"x":[1]}},{"id":"t","name":"T","authorized":false,"intercept_port":null}])");
  ASSERT_TRUE(services) << services.error().message();
  EXPECT_EQ((*services)[0].intercept_port, -5);
  EXPECT_FALSE((*services)[0].web_capable);
  EXPECT_FALSE((*services)[1].intercept_port);
  // Unlike a catalogue entry, a service must state "authorized"; a fractional port and an object
  // around the list are refused too.
  for (const char* body :
       {R"([{"id":"s","name":"S"}])", R"([{"id":"s","name":"S","authorized":true,"intercept_port":1.5}])",
        R"({"services":[]})"}) {
    EXPECT_FALSE(parse_ziti_services(body)) << body;
  }

  // These two fields are enough. The others take their defaults and are still written out, as
  // null, false or an empty string.
  auto status = parse_identity_status(R"({"enrolled":true,"revoked":false})");
  ASSERT_TRUE(status);
  EXPECT_EQ(
      to_compact_json(identity_status_to_json(*status)),
      R"({"enrolled":true,"revoked":false,"lifecycle_status":"","revocation_reason":null,"requires_reenroll":false,"identity_id":null,"revoked_at":null})");
  EXPECT_FALSE(parse_identity_status(R"({"enrolled":true})"));
  // Leaving lifecycle_status out gives an empty string, but an explicit null is an error.
  EXPECT_FALSE(parse_identity_status(R"({"enrolled":true,"revoked":false,"lifecycle_status":null})"));
}

}  // namespace

// The sandbox's catalogue (the shared contract its fake serves), read as the application centre
// reads it: one application opens its page, one its Windows action with a fall-back, one has no
// address at all (the card says it is not configured).
TEST_F(ProvisioningApiTest, TheSandboxCatalogueGivesAPageAWindowsActionAndOneNotConfigured) {
  api_->set_catalog(testkit::contract_text("app_catalogue.json"));
  auto catalog = run(fetch_app_catalog(base(), "token-1"));
  ASSERT_TRUE(catalog) << catalog.error().message();
  ASSERT_EQ(catalog->size(), 3u);
  const auto& page = (*catalog)[0];
  EXPECT_EQ(page.action_url, "http://wiki.zt.corvane.example:18080/wiki/");
  EXPECT_TRUE(page.web_capable);
  EXPECT_TRUE(page.authorized);
  const auto& windows = (*catalog)[1];
  EXPECT_EQ(windows.action_url, "http://finance.zt.corvane.example:18080/finance/");
  EXPECT_EQ(windows.fallback_url, "http://finance.zt.corvane.example:18080/finance/about");
  const auto& missing = (*catalog)[2];
  // No address must stay absent and not turn into an empty string, because the mapping treats the
  // two as different values.
  EXPECT_EQ(missing.action_url, std::nullopt);
  EXPECT_EQ(missing.fallback_url, std::nullopt);
  EXPECT_TRUE(missing.authorized);
  EXPECT_EQ(missing.tags, std::vector<std::string>{"AI"});
}

TEST(SandboxContracts, TheEnrolmentAnswerIsReadWhole) {
  auto enrolled = parse_enroll_response(testkit::contract_text("enrolment.json"));
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->identity_id, "identity-1");
  EXPECT_EQ(enrolled->role_attrs, std::vector<std::string>{"employees"});
  // Checked for presence only, so the contract file may change these two values without breaking
  // the test.
  EXPECT_FALSE(enrolled->ott_jwt.empty());
  EXPECT_FALSE(enrolled->controller_url.empty());
}

}  // namespace corvane::client
