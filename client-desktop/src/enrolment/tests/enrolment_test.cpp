/*
 * Runs device enrolment from request to stored identity against a fake provisioning server and a
 * fake tunnel program, in the folders of a simulated user. The fixture points the application
 * state at that server and installs the tunnel program where the lookup searches. `enrol` starts
 * the coroutine on the thread of `Runtime` and blocks for its result; tests that must act midway
 * keep the future instead and steer the run through the gates and counters of the shared state.
 * Outcomes are judged by error texts, by the files left in the data folder and by the requests the
 * server saw.
 */
#include <gtest/gtest.h>

#include "provisioning_test_support.h"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_settings.h"
#include "base/json.h"
#include "enrolment/device_enrolment.h"
#include "enrolment/enrolment_commands.h"
#include "enrolment/identity_files.h"
#include "files/app_data_dir.h"
#include "files/private_file.h"
#include "helper_client/helper_components.h"
#include "helper_client/legacy_access_token.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "provisioning/provisioning_helpers.h"
#include "testkit/fake_provisioning_api.h"
#include "testkit/fake_tunnel.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs tasks on a thread of its own, so a test can act while a task waits.
class Runtime {
 public:
  // Without the work guard `run` would return at once, because nothing is queued yet, and tasks
  // spawned later would never start.
  Runtime() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    // Dropping the guard alone would leave `run` waiting for tasks that are still suspended, so
    // `stop` ends it as well. The join has to come before the members go: destroying a joinable
    // `std::thread` terminates the process.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // Lets a blocking caller wait for a coroutine: a wrapper awaits the task on the runtime's thread
  // and passes its value to the returned future. The caller must not be on that thread, or `get`
  // would block the very loop that has to finish the task.
  template <typename T>
  std::future<T> spawn(asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The promise and the task are moved into the closure, which lives as long as the coroutine
    // does, so nothing refers to the stack of `spawn` after it has returned.
    asio::co_spawn(
        io_,
        [promise, task = std::move(task)]() mutable -> asio::awaitable<void> {
          promise->set_value(co_await std::move(task));
        },
        asio::detached);
    return future;
  }

 private:
  // The order of these members matters: they are built from the top down, so the context and its
  // guard exist before the thread starts to use them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The simulated user is a base class and so is built before the members and the constructor body,
// which already uses `folder_`.
class EnrolmentTest : public ::testing::Test, public testing::SimulatedUser {
 protected:
  EnrolmentTest() : timings_(quick_provisioning()) {
    auto key = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                             "SOFTWARE\\Microsoft\\Cryptography");
    EXPECT_TRUE(key && key->set_value("MachineGuid", platform::RegistryValue::string_value("guid-1")));
    api_ = testkit::FakeProvisioningApi::start("token-1");
    // The stored access token is the `token-1` the server was started with, and it runs out an
    // hour from now. The server address is given with a trailing slash, yet the tests look for
    // requests under `/api/v1/...`, so joining the two must not double the slash.
    state_ = make_app_state(
        OAuthConfig{"https://auth.example", "desktop1", "", ""}, make_token_cell(), make_token_cell(),
        make_settings_cell(AppSettings{api_->base_url() + "/", "corp.example"}), nullptr, nullptr);
    **state_->access_token_cell->lock() =
        TokenRecord{"token-1", static_cast<std::int64_t>(unix_time_now()) + 3600};
    resources_ = folder_ / "app";
    EXPECT_TRUE(platform::create_dir_all(resources_ / "binaries"));
    // The lookup searches `binaries` below the resource folder and the folder of the client
    // program. Both now lie in the test's own folder, so the fake program is the one that is
    // found.
    set_client_executable_path_for_testing(resources_ / "corvane_vpn_client.exe");
    auto installed = testkit::FakeTunnel::install(resources_ / "binaries");
    EXPECT_TRUE(installed) << installed.error().message();
    tunnel_.emplace(std::move(*installed));
    // Room for the tunnel program to start on a busy machine; the hang test shortens it.
    timings_enrol_.tunnel_timeout = 30s;
    timings_enrol_.runner.kill_wait = 500ms;
  }
  // The override is not tied to the fixture's life, so it is cleared here; otherwise later tests
  // in this process would still look in this test's folder.
  ~EnrolmentTest() override { set_client_executable_path_for_testing(std::nullopt); }

  static ProvisioningTimings quick_provisioning() {
    ProvisioningTimings timings;
    timings.retry_base = 5ms;
    timings.retry_spread = 5;
    timings.retry_cap = 50ms;
    return timings;
  }

  // Sorted, so that tests can compare whole lists. A folder that cannot be listed, for instance
  // because it was not created, gives an empty list, so an empty result means "no files" and not
  // "an empty folder exists".
  std::vector<std::string> data_files() const {
    std::vector<std::string> names;
    auto listed = platform::list_directory(data(""));
    if (!listed) return names;
    const std::vector<platform::DirectoryEntry> entries = std::move(*listed);
    for (const auto& entry : entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Blocks until the run has ended. The generation has to match the one in the state: 0 fits a
  // fresh state, while a later test passes 7 and expects "AUTH_EXPIRED".
  Result<ZitiEnrollServerResponse> enrol(std::uint64_t generation = 0) {
    return runtime_
        .spawn(enroll_ziti_identity(*state_, resources_, "Alice laptop", generation, timings_enrol_))
        .get();
  }

  // Declared before the server, so the short pauses are in force when it starts, and they are
  // restored only after all the members below are gone.
  ScopedProvisioningTimings timings_;
  std::unique_ptr<testkit::FakeProvisioningApi> api_;
  std::shared_ptr<AppState> state_;
  fs::path resources_;
  std::optional<testkit::FakeTunnel> tunnel_;
  EnrolmentTimings timings_enrol_;
  // Declared last, so it is destroyed first: its thread is joined while the state, the server and
  // the tunnel program that a task may still use exist.
  Runtime runtime_;
};

TEST_F(EnrolmentTest, SuccessLeavesOnlyTheProtectedIdentityAndStoresTheDeviceId) {
  // A leftover runtime copy is planted first, to show that a successful enrolment removes it.
  auto runtime_copy = runtime_identity_path();
  ASSERT_TRUE(runtime_copy);
  ASSERT_TRUE(platform::create_dir_all(runtime_copy->parent_path()));
  ASSERT_TRUE(platform::write_file(*runtime_copy, "{}"));

  auto enrolled = enrol();
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(enrolled->identity_id, "identity-1");
  // `rfind` with position 0 can match only at the start, so this is a prefix check. It also fixes
  // the order of the keys, with `identity_id` before `ott_jwt`.
  EXPECT_EQ(to_compact_json(enroll_response_to_json(*enrolled))
                .rfind(R"({"identity_id":"identity-1","ott_jwt":")", 0),
            0u);
  // The whole list is compared, so a leftover `ott.jwt` or plaintext `ziti-identity.json` would
  // fail the test.
  EXPECT_EQ(data_files(), (std::vector<std::string>{"device_id", "ziti-identity.dpapi"}));
  EXPECT_EQ(*read_app_data_file("device_id"), "identity-1");
  EXPECT_FALSE(platform::path_exists(*runtime_copy));
  // The file's name does not prove its content: unprotecting and parsing it shows that a JSON
  // object was stored in protected form.
  auto plain = dpapi_unprotect(*read_private_file(data("ziti-identity.dpapi"), kMaxProtectedIdentityBytes));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(parse_json_strict(*plain)->is_object());

  auto requests = api_->requests("POST", "/api/v1/ziti/enroll");
  ASSERT_EQ(requests.size(), 1u);
  auto body = parse_json_strict(requests[0].body);
  EXPECT_EQ(body->at("device_name"), "Alice laptop");
  EXPECT_EQ(body->at("platform"), "windows");
  EXPECT_EQ(body->at("machine_id").get<std::string>().size(), 64u);
  auto runs = tunnel_->runs();
  ASSERT_TRUE(runs && runs->size() == 1);
  const std::vector<std::string>& args = (*runs)[0].args;
  ASSERT_EQ(args.size(), 5u) << ::testing::PrintToString(args);
  EXPECT_EQ(args[0], "enroll");
  EXPECT_EQ(args[1], "--jwt");
  EXPECT_EQ(platform::utf8_path(args[2]), data("ott.jwt")) << args[2];
  EXPECT_EQ(args[3], "--identity");
  EXPECT_EQ(platform::utf8_path(args[4]), data("ziti-identity.json")) << args[4];
  // A gate still held after a finished run would block the next enrolment or connection attempt.
  EXPECT_FALSE(state_->tunnel_operation_lock->is_held());
  EXPECT_FALSE(state_->identity_store_gate->is_held());
}

// The folders reach the tunnel program as the system names them: a profile whose name holds a
// blank and Chinese characters (UTF-16 on Windows, on the command line and in every file call).
TEST_F(EnrolmentTest, AProfileNamedWithABlankAndChineseCharactersIsEnrolledInPlace) {
  const fs::path profile = folder_ / "profile 王 小明";
  // All three variables move together, so that the roaming and the local folders both lie below
  // the new profile. The expected folder is spelled out by hand for the comparisons that follow.
  env_.set("USERPROFILE", platform::path_text(profile));
  env_.set("APPDATA", platform::path_text(profile / "AppData" / "Roaming"));
  env_.set("LOCALAPPDATA", platform::path_text(profile / "AppData" / "Local"));
  const fs::path folder = profile / "AppData" / "Roaming" / "ai.corvane.vpn";

  auto enrolled = enrol();
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  auto runs = tunnel_->runs();
  ASSERT_TRUE(runs && runs->size() == 1);
  // Each path has to arrive as one argument with its blank inside, neither split nor with quotes
  // added: five arguments in all.
  EXPECT_EQ((*runs)[0].args,
            (std::vector<std::string>{"enroll", "--jwt", platform::path_text(folder / "ott.jwt"),
                                      "--identity", platform::path_text(folder / "ziti-identity.json")}));
  auto listed = platform::list_directory(folder);
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::string> names;
  for (const auto& entry : *listed) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"device_id", "ziti-identity.dpapi"}));
  auto plain =
      dpapi_unprotect(*read_private_file(folder / "ziti-identity.dpapi", kMaxProtectedIdentityBytes));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(parse_json_strict(*plain)->is_object());
}

TEST_F(EnrolmentTest, AFailedOrHungTunnelProgramLeavesThePreviousIdentityAndNoPlaintext) {
  ASSERT_TRUE(platform::create_dir_all(data("")));
  // The content need not be a real protected identity, since both failing runs below have to leave
  // these bytes as they are.
  ASSERT_TRUE(write_private_file(data("ziti-identity.dpapi"), "previous"));
  // The three lines reach the error as "bad enrolment token": each run of white space, the empty
  // line included, shrinks to one blank and the ends are trimmed.
  ASSERT_TRUE(tunnel_->script({.stderr_lines = {"bad   enrolment", "", "token  "}, .exit_code = 1}));
  auto failed = enrol();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ziti enroll failed (sidecar): bad enrolment token");
  EXPECT_EQ(data_files(), (std::vector<std::string>{"ziti-identity.dpapi"}));
  EXPECT_EQ(*platform::read_file_bounded(data("ziti-identity.dpapi"), 100), "previous");

  ASSERT_TRUE(tunnel_->script({.exit_code = 0, .exit_after = 60s}));
  // The program would run for 60 s, so a result within 5 s shows that the time-out ended it. The
  // message counts whole seconds, which is why 400 ms reads as "0s".
  timings_enrol_.tunnel_timeout = 400ms;
  const auto started = std::chrono::steady_clock::now();
  auto hung = enrol();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "ziti-edge-tunnel enroll failed to run: command timed out after 0s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(data_files(), (std::vector<std::string>{"ziti-identity.dpapi"}));
}

TEST_F(EnrolmentTest, ASessionChangeDuringTheRunDiscardsTheIdentity) {
  // Hold the identity-store gate so the run is parked right before storing.
  auto permit = state_->identity_store_gate->try_acquire();
  ASSERT_TRUE(permit);
  EnrolmentRequest request{resources_,           api_->base_url(), "token-1", "Alice laptop",
                           std::string(64, 'a'), "windows",        0,         0};
  auto pending = runtime_.spawn(enroll_device(*state_, request, timings_enrol_));
  // Waits up to 500 times 5 ms, or 2.5 s plus overhead, for the plaintext identity. Once it exists
  // the tunnel program has done its part, and the held gate keeps the result from being stored.
  for (int i = 0; i < 500 && !platform::path_exists(data("ziti-identity.json")); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(platform::path_exists(data("ziti-identity.json")));
  // The generation has to change while the permit is still held. If the gate were freed first, the
  // run could store its identity before the change and succeed.
  state_->auth_generation.fetch_add(1);
  permit.reset();
  auto result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "AUTH_EXPIRED");
  // The plaintext identity seen above must be gone too, not just left unstored.
  EXPECT_TRUE(data_files().empty());
}

TEST_F(EnrolmentTest, NothingIsRequestedWithoutAUsableTunnelProgramOrACurrentAttempt) {
  // With the file gone no candidate is a regular file, so the lookup ends in "not found". The file
  // written next does exist but fails the inspection, which leads to the other error.
  ASSERT_TRUE(platform::remove_file(tunnel_->program()));
  auto missing = enrol();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Bundled ziti-edge-tunnel not found; repair or reinstall Corvane Zuro (ziti-edge-tunnel.exe)");

  ASSERT_TRUE(platform::write_file(resources_ / "binaries" / "ziti-edge-tunnel.exe", "no marker here"));
  auto unfit = enrol();
  ASSERT_FALSE(unfit);
  EXPECT_EQ(unfit.error().message().rfind(
                "No usable ziti-edge-tunnel was found; every candidate failed the Windows "
                "capability contract: Ziti sidecar lacks required Windows Unicode path capability 1: ",
                0),
            0u)
      << unfit.error().message();

  // The unfit program is still in place, so this answer also shows that the generation is checked
  // before the program is looked up.
  EXPECT_EQ(enrol(7).error().message(), "AUTH_EXPIRED");

  // A newer connect attempt while the enrolment waits for the connection operation lock.
  auto lock = state_->tunnel_operation_lock->try_acquire();
  ASSERT_TRUE(lock);
  auto waiting = runtime_.spawn(enroll_ziti_identity(*state_, resources_, "Alice laptop", 0, timings_enrol_));
  // Gives the task time to note the attempt id and queue at the lock. The id is then raised before
  // the lock is freed; in the other order the task could go on under the old id and fail because
  // of the unfit program instead.
  std::this_thread::sleep_for(20ms);
  state_->connect_attempt_id.fetch_add(1);
  lock.reset();
  EXPECT_EQ(waiting.get().error().message(), "VPN connection attempt cancelled");
  // Holds for all four refusals above, as the server is the same throughout the test.
  EXPECT_TRUE(api_->requests("POST", "/api/v1/ziti/enroll").empty());
}

TEST_F(EnrolmentTest, ANewerAttemptOrTheBudgetEndsThePhaseAndCleansUp) {
  ASSERT_TRUE(tunnel_->script({.exit_code = 0, .exit_after = 60s}));
  // The program would run for 60 s and its own limit is 30 s, so the budget of 1500 ms is the
  // first bound to be reached and gives the error its text.
  timings_enrol_.tunnel_timeout = 30s;
  timings_enrol_.phase_budget = 1500ms;
  timings_enrol_.attempt_check = 10ms;
  auto timed_out = enrol();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "Ziti enrollment timed out after 1500ms");
  // The phase removes the token it holds when it ends; on a busy machine the budget may end it
  // while the job that writes the token still runs, and that job removes the token when it ends.
  EXPECT_TRUE(platform::testing::eventually([&] { return data_files().empty(); }))
      << ::testing::PrintToString(data_files());

  // The newer attempt runs in another profile, so that a job left over from the first phase cannot
  // be taken for one of this phase.
  use_profile("bob");
  const fs::path bob = folder_ / "profile-bob/AppData/Roaming/ai.corvane.vpn";
  // A folder that cannot be listed counts as zero files. The final check still means something,
  // because the wait for `ott.jwt` has shown by then that the folder existed and held a file.
  const auto bob_files = [&] {
    auto listed = platform::list_directory(bob);
    return listed ? listed->size() : 0u;
  };
  // Only the newer attempt ends this phase: its own bounds outlast the wait for its token.
  timings_enrol_.tunnel_timeout = 2 * platform::testing::kEventWait;
  timings_enrol_.phase_budget = 2 * platform::testing::kEventWait;
  auto cancelled =
      runtime_.spawn(enroll_ziti_identity(*state_, resources_, "Alice laptop", 0, timings_enrol_));
  // The token file shows that the phase is under way, so the attempt id changes in the middle of
  // the run and not before it starts.
  ASSERT_TRUE(platform::testing::eventually([&] { return platform::path_exists(bob / "ott.jwt"); }));
  state_->connect_attempt_id.fetch_add(1);
  EXPECT_EQ(cancelled.get().error().message(), "VPN connection attempt cancelled");
  EXPECT_TRUE(platform::testing::eventually([&] { return bob_files() == 0; }));
  EXPECT_EQ(data_files(), std::vector<std::string>{});
}

// The last case feeds a lone 0xFF byte, which is not valid UTF-8; it comes out as EF BF BD, the
// encoding of the replacement character U+FFFD, so the text can go into an error message or JSON.
TEST(CondenseEnrollOutput, CollapsesWhiteSpaceAndCutsAtAThousandCharacters) {
  EXPECT_EQ(condense_enroll_output("  one \r\n\t two\n\nthree  "), "one two three");
  EXPECT_EQ(condense_enroll_output(std::string(1500, 'x')), std::string(1000, 'x'));
  EXPECT_EQ(condense_enroll_output("bad\xff"), "bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace corvane::client

namespace corvane::client {
namespace {

TEST_F(EnrolmentTest, EnrolAndVerifyCommandsAnswerJsonAndKeepTheDeviceIdValid) {
  // An id that cannot be stored must not fail the command: the server's answer still comes back in
  // full.
  api_->set_enroll_body(R"({"identity_id":"bad.id","ott_jwt":"t","role_attrs":[],"controller_url":"c"})");
  auto enrolled = runtime_.spawn(ziti_enroll(*state_, {"Alice laptop", 0}, resources_, timings_enrol_)).get();
  ASSERT_TRUE(enrolled) << enrolled.error().message();
  EXPECT_EQ(to_compact_json(*enrolled),
            R"({"identity_id":"bad.id","ott_jwt":"t","role_attrs":[],"controller_url":"c"})");
  EXPECT_FALSE(platform::path_exists(data("device_id")));  // refused by the Device ID rules, only logged

  struct Case {
    std::string status;
    std::optional<std::string> device_id;
  };
  // The second field is what the `device_id` file must hold afterwards, with `nullopt` for no
  // file. Revoked, needing a new enrolment and not enrolled each prevent storing; only the last
  // case stores, with " id-ok " trimmed to "id-ok". It has to stay last, so that the refusals
  // before it start without a file.
  const std::vector<Case> cases = {
      {R"({"enrolled":true,"revoked":true,"identity_id":"id-revoked"})", std::nullopt},
      {R"({"enrolled":true,"revoked":false,"requires_reenroll":true,"identity_id":"id-re"})", std::nullopt},
      {R"({"enrolled":false,"revoked":false,"identity_id":"id-none"})", std::nullopt},
      {R"({"enrolled":true,"revoked":false,"lifecycle_status":"active","identity_id":" id-ok "})", "id-ok"},
  };
  for (const auto& c : cases) {
    api_->set_identity_status(c.status);
    auto verified = runtime_.spawn(ziti_verify_identity(*state_)).get();
    ASSERT_TRUE(verified) << verified.error().message();
    // The bodies above carry three or four keys, yet the answer has seven each time, so its size
    // does not depend on what the server left out.
    EXPECT_EQ(verified->size(), 7u);
    EXPECT_EQ(*read_app_data_file("device_id"), c.device_id) << c.status;
  }
  auto requests = api_->requests("GET", "/api/v1/ziti/identity/status");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].query.rfind("machine_id=", 0), 0u);
  // The exact length shows that the 64 characters of the machine id are the whole query and that
  // no other parameter follows.
  EXPECT_EQ(requests[0].query.size(), std::string("machine_id=").size() + 64);
}

}  // namespace
}  // namespace corvane::client
