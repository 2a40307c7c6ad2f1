/*
 * Feeds JSON text to the readers of the auth file, token response, JWT claims, OAuth error and
 * broker response, and compares the writers' output character by character. The readers are strict
 * about known members (kind, range, presence, repetition) and lenient about unknown ones, which
 * they skip. Faults are reported with line and column, so the expected messages depend on the
 * exact spacing of the test documents. Times are read with an offset and written in UTC.
 */
#include "auth_core/sign_in_records.h"

#include <gtest/gtest.h>

#include "auth_core/broker_protocol.h"

namespace corvane::cvcli::auth {
namespace {

// A bare member without braces or comma, to be joined to others inside auth_doc().
constexpr std::string_view kTime = R"("updated_at":"2026-01-02T03:04:05Z")";

// Adds just the braces, so a case can drop, repeat or append members without the helper tidying
// the text.
std::string auth_doc(std::string_view members) {
  return "{" + std::string(members) + "}";
}

// An empty error_part on a refused document means that the wording is not checked, just the
// refusal.
TEST(SignInRecords, AuthFileReadsAndRefusesAsTheRulesSay) {
  struct Case {
    std::string doc;
    bool ok;
    std::string error_part;
  };
  // The smallest document that is accepted. It ends without a comma, so cases that append a member
  // bring their own.
  const std::string base = R"("version":1,"refresh_token":"","scopes":[],)" + std::string(kTime);
  // The version must fit in 8 bits: 255 is read, 256 is an invalid value, and 1.0 is an invalid
  // type because a fraction is not an integer even when it is whole. Null stands for absence in
  // user, issuer, client_id and audience, but is refused for scopes and refresh_token. A byte
  // order mark, a second document or a time without an offset is refused, while trailing white
  // space is fine.
  const std::vector<Case> cases = {
      {auth_doc(base), true, ""},
      {auth_doc(
           R"("version":1,"refresh_token":"","user":null,"issuer":null,"client_id":null,"audience":null,"scopes":[],)" +
           std::string(kTime)),
       true, ""},
      {auth_doc(R"("version":1,"refresh_token":"",)" + std::string(kTime)), false, "missing field `scopes`"},
      {auth_doc(R"("version":1,"refresh_token":"","scopes":null,)" + std::string(kTime)), false,
       "invalid type"},
      {auth_doc(R"("refresh_token":"","scopes":[])"), false, "missing field `version`"},
      {auth_doc(R"("version":255,"refresh_token":"","scopes":[],)" + std::string(kTime)), true, ""},
      {auth_doc(R"("version":256,"refresh_token":"","scopes":[],)" + std::string(kTime)), false,
       "invalid value"},
      {auth_doc(R"("version":1.0,"refresh_token":"","scopes":[],)" + std::string(kTime)), false,
       "invalid type"},
      {auth_doc(R"("version":1,"refresh_token":null,"scopes":[],)" + std::string(kTime)), false,
       "invalid type"},
      {auth_doc(base + R"(,"comment":{"nested":[1,2,{"x":null}]})"), true, ""},
      {auth_doc(base + R"(,"version":1)"), false, "duplicate field `version`"},
      {auth_doc(base + R"(,"user":{"name":"n"})"), false, "missing field `user_id`"},
      {"\xEF\xBB\xBF" + auth_doc(base), false, ""},
      {auth_doc(base) + "\n  ", true, ""},
      {auth_doc(base) + "{}", false, ""},
      {auth_doc(R"("version":1,"refresh_token":"","scopes":[],"updated_at":"2026-01-02T03:04:05")"), false,
       ""},
  };
  for (const auto& c : cases) {
    auto file = parse_auth_file(c.doc);
    EXPECT_EQ(file.ok(), c.ok) << c.doc;
    if (!file.ok() && !c.error_part.empty()) {
      EXPECT_NE(file.error().message().find(c.error_part), std::string::npos)
          << c.doc << " -> " << file.error().message();
    }
  }
}

TEST(SignInRecords, FaultsNameTheirPlaceAndTheFirstInDocumentOrderWins) {
  // Columns count from 1 and point at the last character consumed. In the first case `null` fills
  // columns 12 to 15, hence 15. A repeated key is reported at its colon, before its value is read:
  // in the nested user the second `"user_id"` fills 55 to 63, hence 64. A missing field is known
  // at the closing brace, and the first one missing in record order is named. Empty input gives
  // column 0.
  struct Case {
    std::string doc;
    const char* error;  // nullptr: read
  } cases[] = {
      // The first fault in the text, not in the record's key order.
      {R"({"scopes": null, "version": "x"})", "invalid type: null, expected a sequence at line 1 column 15"},
      // A wrong kind before a syntax fault.
      {R"({"version":"1", )", "invalid type: string \"1\", expected u8 at line 1 column 14"},
      {"{\n  \"version\": 1,\n  \"version\": 1\n}", "duplicate field `version` at line 3 column 12"},
      {"{\n  \"version\": 1\n}", "missing field `refresh_token` at line 3 column 1"},
      {R"({"version":1,"refresh_token":"","user":{"user_id":"u","user_id":"v"}})",
       "duplicate field `user_id` at line 1 column 64"},
      {"[]", "invalid type: sequence, expected struct AuthFile at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"version":1,})", "trailing comma at line 1 column 14"},
      {R"({"version":1)", "EOF while parsing an object at line 1 column 12"},
      {R"({"version":1,"refresh_token":"a\x"})", "invalid escape at line 1 column 34"},
      {R"({"version":1,"refresh_token":"\ud800"})", "invalid escape at line 1 column 37"},
      {"{\"version\":1,\"refresh_token\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 32"},
      {auth_doc(R"("version":1,"refresh_token":"\u00e9\ud83d\ude00","scopes":[],)" + std::string(kTime)),
       nullptr},
      // Unknown keys may repeat, also inside their skipped values.
      {auth_doc(R"("version":1,"refresh_token":"","scopes":[],"note":1,"note":{"a":1,"a":2},)" +
                std::string(kTime)),
       nullptr},
  };
  for (const Case& c : cases) {
    auto file = parse_auth_file(c.doc);
    if (c.error == nullptr) {
      EXPECT_TRUE(file.ok()) << c.doc << " -> " << file.error().message();
    } else {
      // ASSERT rather than EXPECT, because the next line takes the error, which exists only if the
      // reading failed.
      ASSERT_FALSE(file.ok()) << c.doc;
      EXPECT_EQ(file.error().message(), c.error) << c.doc;
    }
  }
  // The broker's answers follow the same rules.
  auto repeated =
      parse_broker_response(R"({"protocol_version":1,"request_id":"r","success":true,"x":1,"x":2})");
  EXPECT_TRUE(repeated.ok()) << repeated.error().message();
  auto twice =
      parse_broker_response(R"({"protocol_version":1,"request_id":"r","success":true,"success":true})");
  ASSERT_FALSE(twice.ok());
  // The second `"success"` fills columns 55 to 63, so the colon at 64 is the place named, as in
  // the auth file.
  EXPECT_EQ(twice.error().message(), "duplicate field `success` at line 1 column 64");
}

TEST(SignInRecords, AuthFileWriterKeepsRecordOrderAndUtcTimes) {
  // Version and refresh token are left at their defaults, which the expected text shows to be 1
  // and an empty string.
  AuthFile file;
  file.user = UserProfile{"u-1", std::nullopt, "a@b.c"};
  file.issuer = "https://id.example/oidc";
  file.scopes = {"openid", "profile"};
  // The second number counts nanoseconds: half a second is written as `.500`, while a whole second
  // gets no fraction, as the re-read file below shows.
  file.updated_at = UtcInstant{1767323045, 500'000'000};
  // Unset members are written as null rather than left out, and the text ends at the brace without
  // a newline.
  EXPECT_EQ(write_auth_file(file),
            "{\n"
            "  \"version\": 1,\n"
            "  \"refresh_token\": \"\",\n"
            "  \"user\": {\n"
            "    \"user_id\": \"u-1\",\n"
            "    \"name\": null,\n"
            "    \"email\": \"a@b.c\"\n"
            "  },\n"
            "  \"issuer\": \"https://id.example/oidc\",\n"
            "  \"client_id\": null,\n"
            "  \"audience\": null,\n"
            "  \"scopes\": [\n"
            "    \"openid\",\n"
            "    \"profile\"\n"
            "  ],\n"
            "  \"updated_at\": \"2026-01-02T03:04:05.500Z\"\n"
            "}");
  // An offset is read as the same instant and written back in UTC.
  auto read = parse_auth_file(
      R"({"version":1,"refresh_token":"","scopes":[],"updated_at":"2026-01-02 11:04:05+08:00"})");
  ASSERT_TRUE(read.ok()) << read.error().message();
  // 11:04:05 at +08:00 is 03:04:05 in UTC. A space in place of the `T` is accepted on reading but
  // not kept on writing.
  EXPECT_EQ(format_stored_time(read->updated_at), "2026-01-02T03:04:05Z");
  // Members absent from the input were written as null, so equality here shows that null and
  // absent read back alike.
  EXPECT_EQ(parse_auth_file(write_auth_file(*read)).value(), *read);
}

TEST(SignInRecords, TokenResponseAndClaims) {
  auto minimal = parse_token_response(R"({"access_token":"a"})");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(*minimal, (TokenResponse{"a", std::nullopt, std::nullopt, std::nullopt}));
  auto full = parse_token_response(
      R"({"access_token":"a","token_type":"Bearer","expires_in":-5,"scope":"x","expires_in2":1})");
  ASSERT_TRUE(full.ok());
  // The reader checks the kind and not the sense of the number, so a negative lifetime gets
  // through and callers must cope with it. `expires_in2` is an unknown key and does not disturb
  // `expires_in`.
  EXPECT_EQ(full->expires_in, -5);
  // The lifetime must be an integer that fits in 64 signed bits; 9223372036854775808 is one more
  // than the largest. The access token may be neither null nor missing.
  for (const char* bad :
       {R"({"access_token":"a","expires_in":"3600"})", R"({"access_token":"a","expires_in":1.5})",
        R"({"access_token":"a","expires_in":9223372036854775808})", R"({"access_token":null})",
        R"({"refresh_token":"r"})"}) {
    EXPECT_FALSE(parse_token_response(bad).ok()) << bad;
  }
  // A claim may be missing, but one that is present must have the right kind. The OAuth error, by
  // contrast, requires its `error` member.
  EXPECT_FALSE(parse_jwt_claims(R"({"sub":5})").ok());
  EXPECT_TRUE(parse_jwt_claims(R"({"other":1})").ok());
  EXPECT_FALSE(parse_oauth_error(R"({"error_description":"d"})").ok());
}

TEST(BrokerProtocol, ResponseReaderDefaultsSkipsAndRefuses) {
  auto minimal = parse_broker_response(R"({"protocol_version":1,"request_id":"r","success":true})"
                                       "\n");
  ASSERT_TRUE(minimal.ok());
  // Absent flags read as false, yet an explicit null for `connected` is refused in the list below.
  EXPECT_FALSE(minimal->connected);
  EXPECT_FALSE(minimal->authenticated);
  auto with_extra = parse_broker_response(
      R"({"protocol_version":1,"request_id":"r","success":true,"endpoint":"e","capability":"c","access_token":null,"expires_at":"2026-01-01T08:00:00+08:00","error":{"code":"X"}})");
  ASSERT_TRUE(with_extra.ok()) << with_extra.error().message();
  EXPECT_FALSE(with_extra->access_token);
  // 08:00 at +08:00 is midnight in UTC, so the date stays the same.
  EXPECT_EQ(format_stored_time(*with_extra->expires_at), "2026-01-01T00:00:00Z");
  EXPECT_FALSE(with_extra->error->message);
  // Each entry spoils one thing in an otherwise valid answer. Nested records have required members
  // of their own: a user needs `user_id`, and an error needs `code` though it can do without
  // `message`.
  for (const char* bad : {
           R"({"protocol_version":1,"request_id":"r","success":true,"connected":null})",
           R"({"protocol_version":256,"request_id":"r","success":true})",
           R"({"protocol_version":"1","request_id":"r","success":true})",
           R"({"protocol_version":1,"request_id":"r","success":true,"expires_at":1700000000})",
           R"({"protocol_version":1,"request_id":"r","success":true,"user":{"name":"n"}})",
           R"({"protocol_version":1,"request_id":"r","success":true,"error":{"message":"m"}})",
           R"({"protocol_version":1,"request_id":"r","success":true,"success":true})",
           R"({"protocol_version":1,"request_id":"r","success":true} x)",
       }) {
    EXPECT_FALSE(parse_broker_response(bad).ok()) << bad;
  }
}

TEST(BrokerProtocol, RequestsAreCompactInTheirKeyOrder) {
  BrokerRequest request;
  request.request_id = "broker_1";
  request.operation = "status";
  request.capability = "cap";
  request.client = {"cvcli", "0.5.7"};
  // Service and audience are unset here and are left out altogether, unlike in the auth file,
  // where unset members become null.
  EXPECT_EQ(
      encode_broker_request(request),
      R"({"protocol_version":1,"request_id":"broker_1","operation":"status","capability":"cap","client":{"name":"cvcli","version":"0.5.7"}})");
  request.service = "ocr";
  request.audience = "aud";
  EXPECT_TRUE(encode_broker_request(request).ends_with(R"(,"service":"ocr","audience":"aud"})"));
  // The launch request has its keys in alphabetical order, whereas the request above starts with
  // the protocol version.
  EXPECT_EQ(
      encode_broker_launch_request({"boot", "launcher_1"}),
      R"({"bootstrap_capability":"boot","operation":"launch","protocol_version":1,"request_id":"launcher_1"})");
  const std::string id = new_broker_request_id(kBrokerRequestIdPrefix);
  // The length includes the prefix, so changing the prefix changes this number; the next check
  // rules out hyphens in the whole id.
  EXPECT_EQ(id.size(), 39u);
  EXPECT_EQ(id.find('-'), std::string::npos);
}

TEST(SignInRecords, UserOutputListsMembersByKeyWithNulls) {
  // Keys are sorted here, so email comes first, while the stored record starts with user_id.
  // Without a profile the whole output is null.
  EXPECT_EQ(to_compact_json(user_profile_to_output(std::nullopt)), "null");
  EXPECT_EQ(to_compact_json(user_profile_to_output(UserProfile{"u", std::nullopt, std::nullopt})),
            R"({"email":null,"name":null,"user_id":"u"})");
}

}  // namespace
}  // namespace corvane::cvcli::auth
