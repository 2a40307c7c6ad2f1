/*
 * Tests how access tokens are checked, loaded from their stored forms, committed, counted as
 * sign-ins and adopted at start. The SessionTest cases work on the fixture's state and data
 * folder, and compare the file with the slot in memory after each kind of commit. File faults on
 * the rename stand for a disk that refuses the write. The last case uses real threads to show that
 * waiting for the commit lock leaves the runtime thread free.
 */
#include "session/access_token_store.h"
#include "session/sign_in_store.h"
#include "session/token_commits.h"

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hex.h"
#include "helper_client/legacy_access_token.h"
#include "platform/environment.h"
#include "platform/file_faults.h"
#include "platform/path_text.h"
#include "platform/testing/program_run.h"
#include "session_fixture.h"

namespace corvane::client {
namespace {

using testing::SessionTest;

std::int64_t now() {
  return static_cast<std::int64_t>(unix_time_now());
}

// The digest is the one the system's own tool computes. Windows has no sha256sum (and wine gives a
// Linux program it starts no process handle): the text and the digest go to CORVANE_HOST_CHECK_DIR,
// where tests/host_sha256sum_check compares them with sha256sum's on the host after this program.
void expect_sha256sum_digest(std::string_view text, const std::string& digest) {
#ifdef _WIN32
  // Numbers the file pairs, so that several digests from one run lie side by side as 0.txt with
  // 0.sha256, 1.txt with 1.sha256 and so on.
  static std::atomic<int> sequence{0};
  const auto host_dir = platform::get_env_non_blank("CORVANE_HOST_CHECK_DIR");
  ASSERT_TRUE(host_dir) << "CORVANE_HOST_CHECK_DIR names no folder for the independent check";
  const auto folder = platform::utf8_path(*host_dir) / "sha256sum";
  static std::once_flag fresh;  // what an earlier run left is not this run's
  // Runs at the first call in the process; clearing the folder on a later call would delete the
  // pairs already written.
  std::call_once(fresh, [&] { (void)platform::remove_tree(folder); });
  ASSERT_TRUE(platform::create_dir_all(folder).ok());
  const std::string name = std::to_string(sequence.fetch_add(1));
  ASSERT_TRUE(platform::write_file(folder / (name + ".txt"), text).ok());
  ASSERT_TRUE(platform::write_file(folder / (name + ".sha256"), digest).ok());
#else
  // sha256sum prints the digest first and an input name after it. A SHA-256 digest is 32 bytes,
  // which makes 64 hex digits, so the rest of the line is cut off.
  EXPECT_EQ(digest, platform::testing::run_program("/usr/bin/sha256sum", {}, text).out.substr(0, 64));
#endif
}

TEST(AccessTokenRulesTest, TextRulesAndExpiry) {
  // The limit is inclusive: exactly kMaxAccessTokenBytes passes and one byte more is refused. Text
  // made of whitespace counts as empty.
  EXPECT_TRUE(validate_access_token_text(std::string(kMaxAccessTokenBytes, 'a')).ok());
  EXPECT_EQ(validate_access_token_text(std::string(kMaxAccessTokenBytes + 1, 'a')).error().message(),
            "Invalid access token: exceeds 262144 bytes");
  EXPECT_EQ(validate_access_token_text(" \t\n").error().message(), "Invalid access token: empty token");

  // A token whose expiry equals the current second is already expired. The live case uses two
  // seconds, so that a clock tick between building the record and checking it does not fail the
  // test.
  EXPECT_FALSE(token_is_unexpired({"t", now()}));
  EXPECT_TRUE(token_is_unexpired({"t", now() + 2}));
  // A blank token is not usable however far off its expiry is.
  EXPECT_FALSE(token_is_unexpired({"  ", now() + 100}));

  std::optional<TokenRecord> slot = TokenRecord{"live", now() + 100};
  // The newcomer expires later, yet the slot keeps its live token: what decides is whether the
  // held token has expired, not which one lasts longer.
  keep_unexpired_token(slot, {"new", now() + 200});
  EXPECT_EQ(slot->token, "live");
  slot = TokenRecord{"old", now() - 1};
  keep_unexpired_token(slot, {"new", now() + 200});
  EXPECT_EQ(slot->token, "new");
}

// The stages build on each other. The plain files are written first and stay in place, so the
// protected stages also show that the protected file is preferred over the plain one.
TEST_F(SessionTest, StoredAccessTokensLoadInEveryForm) {
  EXPECT_EQ(load_access_token().error().message(), "Not authenticated - please log in first");

  // Plain files of older clients.
  const std::int64_t exp = now() + 3600;
  ASSERT_TRUE(platform::create_dir_all(data_dir()).ok());
  // The blanks and the newline around the token are trimmed on loading.
  ASSERT_TRUE(platform::write_file(data_file("access_token"), " legacy-token \n").ok());
  ASSERT_TRUE(platform::write_file(data_file("access_token_expires_at"), std::to_string(exp)).ok());
  auto legacy = load_access_token();
  ASSERT_TRUE(legacy.ok());
  EXPECT_EQ(legacy->token, "legacy-token");
  EXPECT_EQ(legacy->expires_at, exp);
  // With the separate expiry file gone, the expiry comes from the token's own exp claim, here
  // 1900000000.
  ASSERT_TRUE(platform::remove_file(data_file("access_token_expires_at")).ok());
  const std::string with_exp = testing::jwt(R"({"exp":1900000000})");
  ASSERT_TRUE(platform::write_file(data_file("access_token"), with_exp).ok());
  EXPECT_EQ(load_access_token()->expires_at, 1900000000);

  // Protected forms: a bare token, the record, another version, a bad record.
  write_protected(kAccessTokenFileName, "bare-token");
  EXPECT_EQ(load_access_token()->token, "bare-token");
  // The length 6 is given because the prefix contains a NUL byte; built from the bare literal, the
  // string would stop before it and the record would lose its marker.
  write_protected(kAccessTokenFileName,
                  std::string("CVAT1\0", 6) + R"({"version":1,"token":"tok","expires_at":5})");
  // An expiry of 5 is long past, but loading still succeeds. Judging the expiry is left to the
  // caller, as is_authenticated does with token_is_unexpired.
  EXPECT_EQ(load_access_token()->expires_at, 5);
  write_protected(kAccessTokenFileName,
                  std::string("CVAT1\0", 6) + R"({"version":2,"token":"tok","expires_at":5})");
  EXPECT_EQ(load_access_token().error().message(), "Unsupported access token record version: 2");
  // The record lacks expires_at. Comparing rfind(prefix, 0) with 0 tests the start of the message,
  // since the parser's own text follows it.
  write_protected(kAccessTokenFileName, std::string("CVAT1\0", 6) + R"({"version":1,"token":"tok"})");
  EXPECT_EQ(load_access_token().error().message().rfind("Invalid access token record: ", 0), 0u);
  // A key given twice makes the record invalid; neither value is picked.
  write_protected(kAccessTokenFileName,
                  std::string("CVAT1\0", 6) + R"({"version":1,"token":"a","token":"b","expires_at":5})");
  EXPECT_EQ(load_access_token().error().message().rfind("Invalid access token record: ", 0), 0u);
  // The bytes FF FE are not valid UTF-8, so the content is refused as text before it could count
  // as a bare token.
  write_protected(kAccessTokenFileName, "\xff\xfe");
  EXPECT_EQ(load_access_token().error().message().rfind("Invalid access token encoding: ", 0), 0u);
}

#ifndef _WIN32
// Here only: on Windows the data protection key is the account's, and a test cannot become another
// account (the stand-in keeps a user's key in the profile).
TEST_F(SessionTest, AnotherUsersStoredTokenDoesNotDecrypt) {
  write_protected(kAccessTokenFileName, "bare-token");
  const std::string blob = *platform::read_file_bounded(data_file(kAccessTokenFileName), 1 << 20);
  use_profile("bob");
  // The bytes are copied unchanged, so the refusal comes from the change of user and not from
  // damaged content.
  ASSERT_TRUE(write_private_file(data_file(kAccessTokenFileName), blob).ok());
  EXPECT_EQ(load_access_token().error().message().rfind("DPAPI unprotect failed: ", 0), 0u);
}
#endif

TEST_F(SessionTest, ACommitIsDurableBeforeItIsVisibleAndLeavesEvidence) {
  const std::string token = "primary-token";
  const std::int64_t exp = now() + 3600;
  // Before the first commit the slot is empty and the evidence is JSON null, not an object with
  // empty fields.
  EXPECT_TRUE(access_token_commit_evidence(*state_)->is_null());

  // Older clients' plain files go with the first commit.
  ASSERT_TRUE(platform::create_dir_all(data_dir()).ok());
  ASSERT_TRUE(platform::write_file(data_file("access_token"), "old").ok());
  ASSERT_TRUE(platform::write_file(data_file("expires_at"), "1").ok());
  ASSERT_TRUE(commit_access_token(*state_, token, exp, 0).ok());
  EXPECT_EQ(unprotected(kAccessTokenFileName), std::string("CVAT1\0", 6) +
                                                   R"({"version":1,"token":"primary-token","expires_at":)" +
                                                   std::to_string(exp) + "}");
  EXPECT_FALSE(platform::path_exists(data_file("access_token")));
  EXPECT_FALSE(platform::path_exists(data_file("expires_at")));

  // Changed after the commit, which ran under generation 0, to show that the evidence carries the
  // state's present generation.
  state_->auth_generation = 7;
  const OrderedJson evidence = *access_token_commit_evidence(*state_);
  EXPECT_EQ(to_compact_json(evidence), R"({"auth_generation":7,"token_sha256":")" + sha256_hex(token) +
                                           R"(","expires_at":)" + std::to_string(exp) + "}");
  // The comparison above uses sha256_hex on both sides and would miss an error inside it, so the
  // digest is also checked by a separate tool.
  expect_sha256sum_digest(token, evidence["token_sha256"].get<std::string>());
}

TEST_F(SessionTest, CommitsAreRefusedForAStaleGenerationOrAnExpiredToken) {
  const std::int64_t exp = now() + 3600;
  // A fresh state has generation 0. The stored bytes are kept so that the refused commits below
  // can be shown to leave the file exactly as it was.
  ASSERT_TRUE(commit_access_token(*state_, "first", exp, 0).ok());
  const std::string stored = *platform::read_file_bounded(data_file(kAccessTokenFileName), 1 << 20);
  state_->auth_generation = 3;
  // The token and its expiry are fine here; the refusal comes from expecting generation 2 while
  // the state is at 3.
  EXPECT_EQ(commit_access_token(*state_, "second", exp, 2).error().message(), "AUTH_OPERATION_STALE");
  // The expiry test comes first, even with a stale generation.
  EXPECT_EQ(commit_access_token(*state_, "second", now(), 2).error().message(), "AUTH_EXPIRED");
  EXPECT_EQ(*platform::read_file_bounded(data_file(kAccessTokenFileName), 1 << 20), stored);
  EXPECT_EQ((*access_token_commit_evidence(*state_))["token_sha256"], sha256_hex("first"));
  // Generation 3 and the expiry are both valid, which leaves the blank text as the cause. The
  // message has two prefixes: the model commit puts its own in front of the shared check's.
  EXPECT_EQ(commit_llm_access_token(*state_, " ", exp, 3, std::nullopt).error().message(),
            "Invalid LLM access token: Invalid access token: empty token");
}

TEST_F(SessionTest, AnIdenticalCommitWritesNothingAndFailedWritesAreRetried) {
  const std::int64_t exp = now() + 3600;
  // Shortens the pauses between write attempts, so the failing cases stay quick.
  AccessTokenPersistTimings quick{std::chrono::milliseconds(5)};
  {
    // Two failed replaces, then success.
    platform::ScopedFileFault fault({platform::FileOp::rename, "access_token.dpapi", 5, 2});
    ASSERT_TRUE(commit_access_token(*state_, "tok", exp, 0, quick).ok());
    EXPECT_EQ(fault.hits(), 2);
  }
  {
    // The same token again writes nothing at all.
    platform::ScopedFileFault fault({platform::FileOp::rename, "access_token.dpapi", 5, -1});
    EXPECT_TRUE(commit_access_token(*state_, "tok", exp, 0, quick).ok());
    // No hit means that no replace was even tried. The commit's success alone would not prove as
    // much as the fault that was armed and left untouched.
    EXPECT_EQ(fault.hits(), 0);
    // Three failures: the commit fails and memory keeps the previous token.
    auto failed = commit_access_token(*state_, "other", exp, 0, quick);
    EXPECT_EQ(failed.error().message().rfind(
                  "Cannot durably persist access token after retries: Cannot write access token: ", 0),
              0u)
        << failed.error().message();
    EXPECT_EQ(fault.hits(), 3);
  }
  // Memory and file agree on the old token: the failed commit neither filled the slot nor replaced
  // the stored record.
  EXPECT_EQ((*access_token_commit_evidence(*state_))["token_sha256"], sha256_hex("tok"));
  EXPECT_EQ(load_access_token()->token, "tok");
}

// A sign-in shows at the native side as the sign-in listener's callback followed by the commit of
// the sign-in's token; renewals commit tokens without a callback between.
TEST_F(SessionTest, TheFirstNewTokenAfterASignInCallbackCountsASignIn) {
  const std::int64_t exp = now() + 3600;
  // The expiry is the same for all steps, so repeating a token's text makes the commit identical
  // to the one before, which the fourth step relies on.
  const auto commit = [&](std::string_view token, std::uint64_t generation = 0) {
    return commit_access_token(*state_, token, exp, generation,
                               AccessTokenPersistTimings{std::chrono::milliseconds(5)});
  };
  struct Step {
    const char* name;
    int callbacks;  // sign-in callbacks before the commit
    std::string token;
    std::uint64_t sign_ins;  // after the commit
  };
  // The rows run on one state and their order matters, as sign_ins is a running total. At the
  // fourth row 2 callbacks are seen and 1 is counted, but the identical commit returns early. The
  // fifth row brings a new token and counts it. At the last row 4 are seen and 2 counted, which
  // adds one sign-in and not two.
  const Step steps[] = {
      {"a token taken over at start", 0, "t1", 0},
      {"the sign-in's token", 1, "t2", 1},
      {"its renewal", 0, "t3", 1},
      {"a sign-in that commits the token in the slot again", 1, "t3", 1},
      {"... and then its own", 0, "t4", 2},
      {"two callbacks, one sign-in", 2, "t5", 3},
  };
  for (const Step& step : steps) {
    for (int i = 0; i < step.callbacks; ++i) note_sign_in_callback(*state_);
    EXPECT_TRUE(commit(step.token).ok()) << step.name;
    EXPECT_EQ(state_->sign_ins.load(), step.sign_ins) << step.name;
  }

  // A refused commit is no sign-in; the next accepted one is.
  note_sign_in_callback(*state_);
  {
    platform::ScopedFileFault fault({platform::FileOp::rename, "access_token.dpapi", 5, -1});
    EXPECT_FALSE(commit("t6").ok());
  }
  state_->auth_generation = 1;
  EXPECT_EQ(commit("t6", 0).error().message(), "AUTH_OPERATION_STALE");
  // Neither the failed write nor the stale generation used up the callback, so it still waits for
  // the commit of t6 that is accepted below.
  EXPECT_EQ(state_->sign_ins.load(), 3u);
  ASSERT_TRUE(commit("t6", 1).ok());
  EXPECT_EQ(state_->sign_ins.load(), 4u);
}

TEST_F(SessionTest, ModelTokensBelongToThePrimaryAccount) {
  const std::int64_t exp = now() + 3600;
  const std::string primary = testing::account_token("https://auth", "user-1");
  // Differs from the primary token by a scope claim while issuer and subject agree, so the text of
  // the two tokens may differ within one account.
  const std::string model = testing::account_token("https://auth", "user-1", R"(,"scope":"llm")");
  EXPECT_EQ(commit_llm_access_token(*state_, model, exp, 0, std::nullopt).error().message(),
            "MODEL_SESSION_PRIMARY_REQUIRED");
  ASSERT_TRUE(commit_access_token(*state_, primary, exp, 0).ok());

  // Issuer and subject must both match the primary token. A token that is no JWT, a numeric
  // subject or an empty issuer gives no identity to compare, which is a different error from a
  // mismatch.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {testing::account_token("https://auth", "user-2"), "MODEL_SESSION_ACCOUNT_MISMATCH"},
      {testing::account_token("https://other", "user-1"), "MODEL_SESSION_ACCOUNT_MISMATCH"},
      {"not-a-jwt", "MODEL_SESSION_IDENTITY_INVALID"},
      {testing::jwt(R"({"iss":"https://auth","sub":7})"), "MODEL_SESSION_IDENTITY_INVALID"},
      {testing::jwt(R"({"iss":"","sub":"user-1"})"), "MODEL_SESSION_IDENTITY_INVALID"},
  };
  for (const auto& [token, error] : refused) {
    EXPECT_EQ(commit_llm_access_token(*state_, token, exp, 0, std::nullopt).error().message(), error)
        << token;
  }
  // None of the refused tokens reached the model slot.
  EXPECT_TRUE(llm_access_token_commit_evidence(*state_)->is_null());

  // Without a session nothing is written; with one, the file comes before the slot.
  ASSERT_TRUE(commit_llm_access_token(*state_, model, exp, 0, std::nullopt).ok());
  EXPECT_FALSE(platform::path_exists(data_file(kModelSessionFileName)));
  const ModelSession session{testing::account_token("https://auth", "user-1"), "refresh"};
  ASSERT_TRUE(commit_llm_access_token(*state_, model, exp, 0, session).ok());
  EXPECT_EQ(unprotected(kModelSessionFileName), serialize_model_session(session));
  EXPECT_EQ((*llm_access_token_commit_evidence(*state_))["token_sha256"], sha256_hex(model));

  // The model token itself fits the primary account here, so the refusal comes from the check of
  // the session's own token.
  const ModelSession foreign{testing::account_token("https://auth", "user-2"), "refresh"};
  EXPECT_EQ(commit_llm_access_token(*state_, model, exp, 0, foreign).error().message(),
            "MODEL_SESSION_ACCOUNT_MISMATCH");
}

TEST_F(SessionTest, SignInIsAdoptedFromTheStoredToken) {
  EXPECT_EQ(run(is_authenticated(*state_)).error().message(), "Not authenticated - please log in first");
  // Writes the file directly and leaves the slot empty, as after a restart of the client.
  ASSERT_TRUE(persist_access_token("stored", now() + 600).ok());
  EXPECT_TRUE(*run(is_authenticated(*state_)));
  EXPECT_EQ((**state_->access_token_cell->lock())->token, "stored");

  // An expired stored token is not a sign-in.
  **state_->access_token_cell->lock() = std::nullopt;
  ASSERT_TRUE(persist_access_token("stale", now() - 1).ok());
  EXPECT_FALSE(*run(is_authenticated(*state_)));
  EXPECT_FALSE(**state_->access_token_cell->lock());
}

// A token commit holds the auth commit lock across its durable write. is_authenticated waits for
// that lock without holding a runtime thread, so other tasks run on meanwhile.
TEST_F(SessionTest, IsAuthenticatedWaitsForTheCommitLockWithoutHoldingARuntimeThread) {
  // With a token in the file and none in memory, each call has to pass the file read and go on to
  // the commit lock.
  ASSERT_TRUE(persist_access_token("stored", now() + 600).ok());
  std::promise<void> release;
  std::promise<void> held;
  std::thread commit([&] {
    auto lock = state_->auth_commit_lock.lock();
    held.set_value();
    release.get_future().wait();
  });
  // Waits until the other thread really has the lock; otherwise the calls could finish before
  // there is anything to wait for.
  held.get_future().wait();

  boost::asio::io_context io;  // one runtime thread
  constexpr int kCalls = 4;
  std::atomic<int> answered_true{0};
  for (int i = 0; i < kCalls; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto answer = co_await is_authenticated(*state_);
          if (answer.ok() && *answer) ++answered_true;
        },
        boost::asio::detached);
  }
  // Set by a timer task on the same io_context. With a single runtime thread it can run only if
  // none of the waiting calls blocks that thread.
  std::promise<void> other_task_ran;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer tick(io, std::chrono::milliseconds(1));
        co_await tick.async_wait(boost::asio::use_awaitable);
        other_task_ran.set_value();
      },
      boost::asio::detached);
  std::thread runtime([&io] { io.run(); });

  const bool ran = other_task_ran.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Done whether or not the other task ran, so a failure ends in a message and not in a hang: a
  // runtime thread stuck on the lock gets free and both joins return.
  release.set_value();
  commit.join();
  // io.run returns once no work is left, so after this join all the calls have given their answers
  // and the count is final.
  runtime.join();
  EXPECT_TRUE(ran) << "another task could not run while the commit lock was held";
  EXPECT_EQ(answered_true.load(), kCalls);
}

}  // namespace
}  // namespace corvane::client
