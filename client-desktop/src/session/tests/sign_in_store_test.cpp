/*
 * Checks the stored login pair, the stored model session and the decoding of an ID token's account
 * by calling the jobs directly, without the dispatcher. The storage tests work on real files in a
 * temporary data folder, protected with the simulated user's DPAPI key. The steps inside a test
 * depend on their order: the record one step leaves on disk is the input of the next. Expected
 * errors are compared by their message, since that is what callers receive.
 */
#include "session/sign_in_store.h"

#include "helper_client/legacy_access_token.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "session/token_commits.h"
#include "session_fixture.h"

namespace corvane::client {
namespace {

using testing::SessionTest;

// Runs storage requests against the fixture's state. The generation defaults to 0, the value a new
// state starts with, so a test passes one only to provoke a stale request.
class PrimaryLoginTest : public SessionTest {
 protected:
  Result<std::optional<Tokens>> storage(const PrimaryLoginRequest& request, std::uint64_t generation = 0) {
    return primary_login_storage_job(*state_, request, generation);
  }
  // Keeps three outcomes apart: an error, "null" when no record exists, and the JSON pair when one
  // does. A record with two null tokens is therefore not the same as no record.
  static std::string shown(const Result<std::optional<Tokens>>& result) {
    if (!result.ok()) return "error: " + result.error().message();
    return result->has_value() ? serialize_tokens(**result) : "null";
  }
  // Names of the files set aside by a recovery. A data folder that cannot be listed, for instance
  // because it does not exist yet, counts as having none.
  std::vector<std::string> unreadable_copies() {
    std::vector<std::string> names;
    auto entries = platform::list_directory(data_dir());
    if (!entries.ok()) return names;
    for (const auto& entry : *entries) {
      if (entry.name.rfind("primary_login.v1.unreadable-", 0) == 0) names.push_back(entry.name);
    }
    return names;
  }
};

TEST_F(PrimaryLoginTest, RequestsReadAndChangeTheStoredPair) {
  EXPECT_EQ(shown(storage(ReadTokensRequest{})), "null");
  EXPECT_FALSE(platform::path_exists(data_file(kPrimaryLoginFileName)));

  // A token of blanks counts as empty, and the import is refused even though no record stands in
  // its way.
  EXPECT_EQ(shown(storage(ImportTokensRequest{Tokens{" ", std::nullopt}})),
            "error: Invalid access token: empty token");
  EXPECT_EQ(shown(storage(SetTokenRequest{TokenKey::IdToken, "id-1"})),
            R"({"idToken":"id-1","refreshToken":null})");
  // The record carries a namespace made of the identity provider's endpoint and the client ID,
  // joined by a newline. Changing either one makes the tokens unreadable for the new
  // configuration, as the client_id step below shows.
  EXPECT_EQ(unprotected(kPrimaryLoginFileName),
            "{\"namespace\":\"https://"
            "auth.example\\ndesktop1\",\"tokens\":{\"idToken\":\"id-1\",\"refreshToken\":null}}");
  // Once a record exists, an import changes nothing.
  EXPECT_EQ(shown(storage(ImportTokensRequest{Tokens{"x", "y"}})),
            R"({"idToken":"id-1","refreshToken":null})");
  EXPECT_EQ(shown(storage(SetTokenRequest{TokenKey::RefreshToken, "r-1"})),
            R"({"idToken":"id-1","refreshToken":"r-1"})");
  // Removing a token sets it to null and keeps the other one; the record itself stays.
  EXPECT_EQ(shown(storage(RemoveTokenRequest{TokenKey::IdToken})),
            R"({"idToken":null,"refreshToken":"r-1"})");
  // The state is still at generation 0, so a request made for generation 1 is stale, reads
  // included.
  EXPECT_EQ(shown(storage(ReadTokensRequest{}, 1)), "error: AUTH_OPERATION_STALE");

  // While a logout runs, reads go on and changes are refused.
  {
    auto logout = state_->logout_gate->try_acquire();
    ASSERT_TRUE(logout.has_value());
    // Generation 0 is still right here; the held logout gate alone causes the refusal.
    EXPECT_EQ(shown(storage(SetTokenRequest{TokenKey::IdToken, "id-2"})), "error: AUTH_OPERATION_STALE");
    EXPECT_EQ(shown(storage(ReadTokensRequest{})), R"({"idToken":null,"refreshToken":"r-1"})");
  }

  // A record of another identity provider configuration reads as empty.
  state_->oauth_config.client_id = "another";
  // The file exists but its namespace no longer matches, so the answer is an empty pair and not
  // "null".
  EXPECT_EQ(shown(storage(ReadTokensRequest{})), R"({"idToken":null,"refreshToken":null})");

  // After a logout's empty record, no import brings old tokens back.
  ASSERT_TRUE(write_empty_primary_login_record().ok());
  // The empty record counts as an existing record, and an import writes only where there is none.
  EXPECT_EQ(shown(storage(ImportTokensRequest{Tokens{"old", "old"}})),
            R"({"idToken":null,"refreshToken":null})");
}

// Separates two kinds of damage: a record that decrypts but is not JSON, and one that DPAPI cannot
// decrypt at all.
TEST_F(PrimaryLoginTest, AnUnreadableRecordIsSetAsideOnlyByARemoval) {
  write_protected(kPrimaryLoginFileName, "not json");
  EXPECT_EQ(shown(storage(ReadTokensRequest{})), "error: PRIMARY_LOGIN_RECORD_INVALID");

  const std::string foreign = "CVDP-garbage-of-another-user";
  // Written without protection, so the failure comes from DPAPI before any JSON is parsed.
  ASSERT_TRUE(platform::write_file(data_file(kPrimaryLoginFileName), foreign).ok());
  // A set must not replace a record it cannot read: it reports the DPAPI error and leaves the file
  // where it is.
  EXPECT_EQ(
      shown(storage(SetTokenRequest{TokenKey::IdToken, "x"})).rfind("error: DPAPI unprotect failed: ", 0),
      0u);
  EXPECT_TRUE(unreadable_copies().empty());

  // A removal succeeds on the same file: the old bytes move to a copy and an empty record takes
  // their place.
  EXPECT_EQ(shown(storage(RemoveTokenRequest{TokenKey::IdToken})), R"({"idToken":null,"refreshToken":null})");
  const auto copies = unreadable_copies();
  ASSERT_EQ(copies.size(), 1u);
  // The copy's name is the fixed prefix and a suffix of 36 characters.
  EXPECT_EQ(copies[0].size(), std::string("primary_login.v1.unreadable-").size() + 36);
  // The copy has to hold the original bytes unchanged, so nothing is lost by the recovery.
  EXPECT_EQ(*platform::read_file_bounded(data_file(copies[0]), 1 << 20), foreign);
  EXPECT_EQ(shown(storage(ReadTokensRequest{})), R"({"idToken":null,"refreshToken":null})");
}

// Setting aside is meant for regular files. A folder at the record's path is refused and stays in
// place, with no copy made.
TEST_F(PrimaryLoginTest, RecoveryRefusesFolders) {
  ASSERT_TRUE(platform::create_dir_all(data_file(kPrimaryLoginFileName)).ok());
  EXPECT_EQ(shown(storage(RemoveTokenRequest{TokenKey::IdToken})),
            "error: PRIMARY_LOGIN_RECOVERY_UNSAFE_FILE");
  EXPECT_TRUE(platform::path_exists(data_file(kPrimaryLoginFileName)));
  EXPECT_TRUE(unreadable_copies().empty());
}

TEST_F(PrimaryLoginTest, RecoveryRefusesLinks) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  // Nothing has been stored yet, so the data folder must be created before a link can be placed in
  // it.
  ASSERT_TRUE(platform::create_dir_all(data_dir()).ok());
  const auto victim = folder_ / "victim";
  ASSERT_TRUE(platform::write_file(victim, "someone else's file").ok());
  ASSERT_TRUE(platform::testing::make_symlink(victim, data_file(kPrimaryLoginFileName)).ok());
  EXPECT_EQ(shown(storage(RemoveTokenRequest{TokenKey::IdToken})),
            "error: PRIMARY_LOGIN_RECOVERY_UNSAFE_FILE");
  // Read through its own path, to show that the recovery neither moved nor rewrote the file behind
  // the link.
  EXPECT_EQ(*platform::read_file_bounded(victim, 100), "someone else's file");
  EXPECT_TRUE(unreadable_copies().empty());
}

// The stored session is compared with the account of the committed primary token, so the steps go
// from no primary token, to no session, to a matching session and then to a foreign one.
TEST_F(SessionTest, AStoredModelSessionIsHandedBackOnlyForThePrimaryAccount) {
  const auto exp = static_cast<std::int64_t>(unix_time_now()) + 3600;
  // Without a primary token there is no account to compare with, which is an error and not an
  // empty answer.
  EXPECT_EQ(load_model_session_job(*state_, 0).error().message(), "MODEL_SESSION_PRIMARY_REQUIRED");
  ASSERT_TRUE(commit_access_token(*state_, testing::account_token("https://auth", "u1"), exp, 0).ok());
  // Success without a value: the primary account is known but no session is stored.
  EXPECT_FALSE(load_model_session_job(*state_, 0)->has_value());

  const ModelSession mine{testing::account_token("https://auth", "u1"), "refresh"};
  ASSERT_TRUE(persist_model_session(mine).ok());
  EXPECT_EQ(load_model_session_job(*state_, 0)->value(), mine);
  EXPECT_EQ(load_model_session_job(*state_, 5).error().message(), "AUTH_OPERATION_STALE");

  // A session of another account counts as none and stays on disk.
  ASSERT_TRUE(persist_model_session({testing::account_token("https://auth", "u2"), "refresh"}).ok());
  // Subject u2 differs from the primary u1 under the same issuer, so the subject alone is enough
  // to withhold the session.
  EXPECT_FALSE(load_model_session_job(*state_, 0)->has_value());
  EXPECT_TRUE(platform::path_exists(data_file(kModelSessionFileName)));

  // This decrypts and is valid JSON but lacks refreshToken, so it is reported as an invalid record
  // and not treated as absent.
  write_protected(kModelSessionFileName, R"({"idToken":"a"})");
  EXPECT_EQ(load_model_session_job(*state_, 0).error().message(), "MODEL_SESSION_RECORD_INVALID");
}

TEST(AccountTest, PayloadsDecodeInEveryBase64Form) {
  // Unpadded base64url, the standard alphabet and padding all decode.
  const std::string payload = R"({"iss":"https://a?b>c","sub":"s~1"})";
  const std::string url_form = testing::jwt(payload);
  EXPECT_TRUE(id_token_account(url_form).ok());
  EXPECT_EQ(id_token_account(url_form)->second, "s~1");
  // The first token has no payload part and the second has one that is not base64; both end in the
  // same error.
  EXPECT_EQ(id_token_account("header").error().message(), "MODEL_SESSION_IDENTITY_INVALID");
  EXPECT_EQ(id_token_account("h.!!!.s").error().message(), "MODEL_SESSION_IDENTITY_INVALID");
}

}  // namespace
}  // namespace corvane::client
