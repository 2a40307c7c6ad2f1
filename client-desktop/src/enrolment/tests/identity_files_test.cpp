/*
 * Checks the files behind an enrolled identity and the runner that captures a child program's
 * output. The identity tests follow the files through their life in a simulated user's folders:
 * the token is written and deleted by its guard, a plaintext identity is found and migrated to
 * protected form, loaded as a runtime copy, and finally deleted. The runner tests describe a child
 * process through `child`, drive the coroutine to its end with `run`, and use short timings so
 * that hangs and open pipes are settled quickly.
 */
#include <gtest/gtest.h>

#include "provisioning_test_support.h"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "enrolment/captured_command.h"
#include "enrolment/identity_files.h"
#include "files/private_file.h"
#include "platform/file_faults.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::run;

class IdentityFilesTest : public ::testing::Test, public testing::SimulatedUser {};

TEST_F(IdentityFilesTest, IdentityDocumentsAreBoundedJsonObjects) {
  // The text before the filler takes 6 bytes and the text after it 2, so a filler of the limit
  // less 8 gives a document of exactly the permitted size.
  std::string exact = "{\"k\":\"" + std::string(kMaxIdentityBytes - 8, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxIdentityBytes);
  EXPECT_TRUE(validate_identity_json(exact));
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The added blank keeps the document valid JSON, so the second case can fail only for its size,
  // one byte over the limit. "[]" parses as well and is refused for its type alone.
  for (const auto& c : std::vector<Case>{{"", "enrolled identity is empty"},
                                         {exact + " ", "enrolled identity exceeds 4194304 bytes"},
                                         {"{", "enrolled identity is not valid JSON"},
                                         {"[]", "enrolled identity JSON must be an object"}}) {
    EXPECT_EQ(validate_identity_json(c.bytes).error().message(), c.error);
  }
  ASSERT_TRUE(platform::create_dir_all(data("folder.json")));
  EXPECT_EQ(read_enrolled_identity(data("folder.json")).error().message(),
            "enrolled identity is not a regular file");
  EXPECT_EQ(
      read_enrolled_identity(data("missing.json")).error().message().rfind("open enrolled identity: ", 0),
      0u);
}

TEST_F(IdentityFilesTest, TheTokenFileReplacesStaleOnesAndIsDeletedByItsGuard) {
  ASSERT_TRUE(platform::create_dir_all(data("")));
  ASSERT_TRUE(platform::write_file(data("ott.jwt"), "stale"));
  {
    // The guard owns the file: it stays readable while the guard lives, and the end of this block
    // deletes it before the next check.
    auto guard = write_ott_jwt(data("ott.jwt"), "fresh-token");
    ASSERT_TRUE(guard) << guard.error().message();
    EXPECT_EQ(*platform::read_file_bounded(data("ott.jwt"), 100), "fresh-token");
  }
  EXPECT_FALSE(platform::path_exists(data("ott.jwt")));

  // Only a regular file may be replaced; a folder under the same name is refused and left for the
  // test to remove.
  ASSERT_TRUE(platform::create_dir_all(data("ott.jwt")));
  EXPECT_EQ(write_ott_jwt(data("ott.jwt"), "t").error().message(),
            "refusing to replace non-regular ott jwt path");
  ASSERT_TRUE(platform::remove_directory(data("ott.jwt")));

  // Makes writes to this path fail. No guard is handed out on failure, so `write_ott_jwt` itself
  // has to see that no part of the token stays on disk.
  platform::ScopedFileFault fault({.op = platform::FileOp::write, .path_contains = "ott.jwt", .os_code = 5});
  EXPECT_EQ(write_ott_jwt(data("ott.jwt"), "t").error().message().rfind("write ott jwt: ", 0), 0u);
  EXPECT_FALSE(platform::path_exists(data("ott.jwt")));

  // The paths go in as single arguments, with the blank and the umlaut unchanged and no quotes
  // added.
  auto command = build_enroll_command("/opt/ziti-edge-tunnel.exe", "/a b/ott.jwt",
                                      platform::utf8_path("/ä/ziti-identity.json"));
  EXPECT_EQ(command.args, (std::vector<std::string>{"enroll", "--jwt", "/a b/ott.jwt", "--identity",
                                                    "/ä/ziti-identity.json"}));
}

TEST_F(IdentityFilesTest, ALegacyPlaintextIdentityIsMigratedAndThenLoadable) {
  // The data folder does not exist yet: that counts as "no identity" and not as an error.
  EXPECT_TRUE(std::holds_alternative<IdentityAbsent>(*inspect_local_identity()));
  ASSERT_TRUE(platform::create_dir_all(data("")));
  ASSERT_TRUE(platform::write_file(data("ziti-identity.json"), R"({"id":{}})"));
  // A leftover token is planted, to show that the migration clears it along with the plaintext
  // identity.
  ASSERT_TRUE(platform::write_file(data("ott.jwt"), "t"));
  auto legacy = inspect_local_identity();
  ASSERT_TRUE(legacy) << legacy.error().message();
  auto* plaintext = std::get_if<IdentityLegacyPlaintext>(&*legacy);
  ASSERT_NE(plaintext, nullptr);
  // The inspection has already produced the protected form; the migration takes those bytes and
  // then removes the plaintext.
  ASSERT_TRUE(migrate_plaintext_identity(plaintext->protected_bytes));
  EXPECT_FALSE(platform::path_exists(data("ziti-identity.json")));
  EXPECT_FALSE(platform::path_exists(data("ott.jwt")));
  EXPECT_TRUE(std::holds_alternative<IdentityProtected>(*run(read_local_ziti_identity_timed())));

  // Loading answers with a path and not the content: the unprotected copy is written below the
  // local folder, apart from the protected file in the roaming one.
  auto runtime = load_protected_identity();
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ(*runtime,
            folder_ / "profile-alice/AppData/Local/ai.corvane.vpn/runtime/ziti-identity.runtime.json");
  EXPECT_EQ(*platform::read_file_bounded(*runtime, 100), R"({"id":{}})");
  EXPECT_TRUE(identity_artifacts_present());
  ASSERT_TRUE(delete_identity_artifacts());
  EXPECT_FALSE(identity_artifacts_present());
  // Deleting again with nothing left has to succeed, so callers need not check for files first.
  EXPECT_TRUE(delete_identity_artifacts());
}

#ifndef _WIN32
// Here only: on Windows the data protection key is the account's, and a test cannot become another
// account (the stand-in keeps a user's key in the profile).
TEST_F(IdentityFilesTest, AnotherUsersIdentityFailsInsteadOfFallingBack) {
  ASSERT_TRUE(platform::create_dir_all(data("")));
  // This readable identity is the bait: an inspection that fell back to it would succeed and hide
  // the protected file that cannot be opened.
  ASSERT_TRUE(platform::write_file(data("ziti-identity.json"), R"({"id":{}})"));
  use_profile("bob");
  // Protected while the `bob` profile is active but stored after the switch back, so the `alice`
  // folder holds bytes that its own key cannot open.
  auto bobs = dpapi_protect(R"({"id":{}})");
  use_profile("alice");
  ASSERT_TRUE(write_private_file(data("ziti-identity.dpapi"), *bobs));
  auto inspected = inspect_local_identity();
  ASSERT_FALSE(inspected);
  EXPECT_EQ(inspected.error().message().rfind("DPAPI unprotect failed: ", 0), 0u)
      << inspected.error().message();
}
#endif

TEST_F(IdentityFilesTest, ARelativeLocalAppDataFailsTheRuntimePathButNotThePresenceCheck) {
  ASSERT_TRUE(platform::create_dir_all(data("")));
  ASSERT_TRUE(platform::write_file(data("ziti-identity.json"), "{}"));
  // Only the runtime copy lies below this folder. Deletion has to fail before it removes anything,
  // which is why the plaintext file is still there, while the presence check can answer from the
  // roaming folder alone.
  env_.set("LOCALAPPDATA", "relative/path");
  EXPECT_EQ(runtime_identity_path().error().message(), "LOCALAPPDATA is not an absolute path");
  EXPECT_EQ(delete_identity_artifacts().error().message(), "LOCALAPPDATA is not an absolute path");
  EXPECT_TRUE(platform::path_exists(data("ziti-identity.json")));
  EXPECT_TRUE(identity_artifacts_present());
}

// The runner against the platform's test child, which runs the steps it is given.
platform::ProcessOptions child(std::vector<std::string> steps) {
  platform::ProcessOptions options;
  options.program = CORVANE_PLATFORM_TEST_CHILD;
  options.args = std::move(steps);
  return options;
}

TEST(CapturedCommand, CapturesUpToTheLimitAndDrainsTheRest) {
  CapturedCommandTimings quick{.reader_grace = 250ms, .kill_wait = 500ms, .poll = 10ms};
  // Exactly 1000 bytes at a limit of 1000 is not truncation; the next run writes 1001 and is. A
  // non-zero exit code is part of the result, not an error of the run.
  auto exact = run(run_captured_command(child({"out-bytes=1000", "err=err\n", "exit=3"}), 10s, 1000, quick));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->stdout_bytes, std::string(1000, 'x'));
  EXPECT_EQ(exact->stderr_bytes, "err\n");
  EXPECT_EQ(exact->status, 3u);
  EXPECT_FALSE(exact->truncated);

  // Far more than a pipe holds on standard error: the child is never left blocked on it.
  auto over = run(run_captured_command(child({"out-bytes=1001", "err-bytes=300000"}), 10s, 1000, quick));
  ASSERT_TRUE(over) << over.error().message();
  EXPECT_EQ(over->stdout_bytes.size(), 1000u);
  EXPECT_EQ(over->stderr_bytes.size(), 1000u);
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->status, 0u);

  // `cat` gets an end of input instead of waiting for more, or "done" would not appear before the
  // limit.
  auto input = run(run_captured_command(child({"cat", "out=done\n"}), 10s, 1000, quick));
  ASSERT_TRUE(input) << input.error().message();
  EXPECT_EQ(input->stdout_bytes, "done\n");
}

TEST(CapturedCommand, AHungChildIsKilledAtTheTimeOutAndAGrandchildDoesNotHoldTheRun) {
  CapturedCommandTimings quick{.reader_grace = 100ms, .kill_wait = 500ms, .poll = 10ms};
  const auto started = std::chrono::steady_clock::now();
  // The child would sleep for 30 s, so the time-out of 300 ms ends the run; in whole seconds that
  // reads as "0s".
  auto hung = run(run_captured_command(child({"sleep=30000"}), 300ms, 1000, quick));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "command timed out after 0s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // The grandchild keeps the output pipe open for 3 s after the child ended, then writes "alive".
  auto orphan = run(run_captured_command(child({"out=hi\n", "grandchild=3000"}), 10s, 1000, quick));
  ASSERT_TRUE(orphan) << orphan.error().message();
  EXPECT_EQ(orphan->stdout_bytes, "hi\n");
  EXPECT_EQ(orphan->status, 0u);

  platform::ProcessOptions absent;
  // A program that cannot be started is reported as such at once, not as a time-out.
  absent.program = "/nonexistent/ziti-edge-tunnel.exe";
  EXPECT_EQ(run(run_captured_command(absent, 1s, 1000, quick)).error().message().rfind("spawn command: ", 0),
            0u);
}

}  // namespace
}  // namespace corvane::client
