/*
 * Pins how sign-in records and login requests are written and read, including the exact error
 * texts. The table tests feed JSON text through the public deserialize functions, so parser, field
 * reader and conversions are tested together. Changing the order of lookups in the decoders can
 * change the field list in an error message and so fail a row here.
 */
#include "records/sign_in_records.h"

#include <gtest/gtest.h>

namespace corvane::client {
namespace {

// An absent token must be written as null, and both record types must use the same two keys in the
// same order.
TEST(TokensRecord, WritesNullForAbsentToken) {
  EXPECT_EQ(serialize_tokens(Tokens{std::nullopt, "r1"}), R"({"idToken":null,"refreshToken":"r1"})");
  EXPECT_EQ(serialize_model_session(ModelSession{"i", "r"}), R"({"idToken":"i","refreshToken":"r"})");
}

// One table serves both outcomes: a row with tokens must decode to them, a row without must fail
// with its exact message.
TEST(TokensRecord, ReadingRules) {
  struct Case {
    std::string json;
    std::optional<Tokens> tokens;  // nothing = an error with `error`
    std::string error;
  };
  // An empty object is a success: it gives a Tokens with both members absent, which differs from
  // the nullopt that marks an error row. Omitting a token and writing null must read the same. The
  // error rows cover an extra member, a repeated one, a wrong type, a short array and a value that
  // is neither object nor array.
  const std::vector<Case> cases = {
      {R"({"refreshToken":"r"})", Tokens{std::nullopt, "r"}, ""},
      {R"({"idToken":null,"refreshToken":null})", Tokens{}, ""},
      {R"({})", Tokens{}, ""},
      {R"(["i",null])", Tokens{"i", std::nullopt}, ""},
      {R"({"idToken":"i","extra":1})", std::nullopt,
       "unknown field `extra`, expected `idToken` or `refreshToken`"},
      {R"({"idToken":"a","idToken":"b"})", std::nullopt, "duplicate field `idToken`"},
      {R"({"idToken":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"(["i"])", std::nullopt, "invalid length 1, expected struct Tokens with 2 elements"},
      {R"("i")", std::nullopt, "invalid type: string \"i\", expected struct Tokens"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_tokens(c.json);
    if (c.tokens) {
      // ASSERT ends the test here, since the next line dereferences the result and needs it to
      // hold a value.
      ASSERT_TRUE(result.ok()) << c.json << ": " << result.error().message();
      EXPECT_EQ(*result, *c.tokens) << c.json;
    } else {
      ASSERT_FALSE(result.ok()) << c.json;
      EXPECT_EQ(result.error().message(), c.error) << c.json;
    }
  }
}

// The same input without refreshToken is valid for Tokens but must be an error for a model
// session.
TEST(ModelSessionRecord, BothTokensRequired) {
  EXPECT_EQ(*deserialize_model_session(R"({"idToken":"i","refreshToken":"r"})"), (ModelSession{"i", "r"}));
  auto missing = deserialize_model_session(R"({"idToken":"i"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "missing field `refreshToken`");
}

// One accepted request per operation. The read request carries an extra member that must be
// ignored, and the import request omits refreshToken, which must arrive as an absent token.
TEST(PrimaryLoginRequestRecord, Variants) {
  EXPECT_EQ(*deserialize_primary_login_request(R"({"operation":"read","extra":true})"),
            PrimaryLoginRequest(ReadTokensRequest{}));
  EXPECT_EQ(*deserialize_primary_login_request(R"({"operation":"import","tokens":{"idToken":"i"}})"),
            PrimaryLoginRequest(ImportTokensRequest{Tokens{"i", std::nullopt}}));
  EXPECT_EQ(*deserialize_primary_login_request(R"({"operation":"set","key":"refreshToken","value":"v"})"),
            PrimaryLoginRequest(SetTokenRequest{TokenKey::RefreshToken, "v"}));
  // Here operation comes after key, which shows that the order of members does not matter.
  EXPECT_EQ(*deserialize_primary_login_request(R"({"key":"idToken","operation":"remove"})"),
            PrimaryLoginRequest(RemoveTokenRequest{TokenKey::IdToken}));
}

// Each row breaks one rule of one operation, and the message must name the exact field or variant
// at fault.
TEST(PrimaryLoginRequestRecord, DecodingErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // The same member can be right or wrong depending on the operation: value is required by set,
  // yet unknown to remove, whose message lists only operation and key. A request that has a key
  // but no operation fails on the operation, because that is looked up first.
  const std::vector<Case> cases = {
      {R"({"operation":"set","key":"idToken"})", "missing field `value`"},
      {R"({"operation":"import"})", "missing field `tokens`"},
      {R"({"operation":"remove"})", "missing field `key`"},
      {R"({"operation":"remove","key":"IdToken"})",
       "unknown variant `IdToken`, expected `idToken` or `refreshToken`"},
      {R"({"operation":"remove","key":"idToken","value":"v"})",
       "unknown field `value`, expected `operation` or `key`"},
      {R"({"operation":"write"})",
       "unknown variant `write`, expected one of `read`, `import`, `set`, `remove`"},
      {R"({"key":"idToken"})", "missing field `operation`"},
      {R"({"operation":"set","key":"idToken","value":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto result = deserialize_primary_login_request(c.json);
    ASSERT_FALSE(result.ok()) << c.json;
    EXPECT_EQ(result.error().message(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace corvane::client
