// Command execution against the supervisor doubles: start queue and lifecycle waits, pause,
// statistics, identity binding to the client's profile and the identity reset.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/json.h"
#include "control_pipe/identity_reset.h"
#include "control_pipe/protocol.h"
#include "platform/canonical_path.h"
#include "platform/path_text.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "test_support.h"

namespace corvane::helper::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sends commands through execute_helper_command as one fixed client and compares the JSON replies.
// Tests steer the supervisor, DNS and counter doubles before a command and read what those
// recorded afterwards.
class CommandTest : public HelperFixture {
 protected:
  CommandOutcome execute(const HelperCommand& command) {
    return run(execute_helper_command(command, client_, context_));
  }
  // Fills in just what a valid start needs: the managed program and an identity path. The optional
  // fields stay unset, so a test that sets one knows what caused a refusal.
  HelperCommand start_command(std::string identity) {
    HelperCommand c;
    c.cmd = "ziti_start";
    c.zet_bin = managed_tunnel_program_path().string();
    c.identity_path = std::move(identity);
    return c;
  }
  Json reply_object(const CommandOutcome& outcome) { return Json::parse(outcome.reply); }

  // Process id 321 and user id 1000, the values the log check in the stop test looks for.
  ClientIdentity client_{321, 1000};
};

TEST_F(CommandTest, StartValidatesNormalisesAndRunsTheManagedProgram) {
  install_managed_tunnel_program();
  auto identity = make_identity(profile_, "AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi");
  // Another way of naming the managed program is the same program.
  HelperCommand command = start_command(identity.string());
  // Differs from the managed path as text but resolves to the same file. The request must then
  // carry the managed spelling, not this one.
  command.zet_bin = (helper_data_dir() / "bin" / ".." / "bin" / "ziti-edge-tunnel.exe").string();
  // Three spellings of one host: the first loses its spaces and one dot, the last loses two dots,
  // and lowercasing makes them equal, so a single entry reaches the supervisor.
  command.dns_resolver_domains =
      std::vector<std::string>{" Corp.Example. ", "corp.example", "CORP.EXAMPLE.."};
  command.controller_hosts = std::vector<ControllerHostOverride>{{"ctrl.example", "10.0.0.1"}};
  // A count left from earlier restarts: a start asked for by the client must log it and set it
  // back to 0.
  supervisor_->restarts = 3;
  auto outcome = execute(command);
  auto reply = reply_object(outcome);
  EXPECT_EQ(reply["running"], true) << outcome.reply;
  ASSERT_EQ(supervisor_->starts.size(), 1u);
  const TunnelStartRequest& request = supervisor_->starts[0];
  EXPECT_EQ(request.zet_bin, managed_tunnel_program_path().string());
  EXPECT_EQ(request.identity_path, platform::path_text(platform::canonical_path(identity).value()));
  EXPECT_EQ(request.dns_resolver_domains, (std::vector<std::string>{"corp.example"}));
  // The command gave no range, and validation passes that on as unset instead of filling in the
  // default.
  EXPECT_FALSE(request.dns_ip_range.has_value());
  EXPECT_EQ(supervisor_->restarts, 0u);
  EXPECT_NE(log_text().find("resetting stale restart backoff previous_restarts=3"), std::string::npos);
  // The lifecycle lock must be free once the reply is there, or the next command would find the
  // tunnel busy.
  EXPECT_FALSE(supervisor_->lifecycle_lock().is_locked());
}

TEST_F(CommandTest, IdentityPathsAreBoundToTheClientsProfile) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  install_managed_tunnel_program();
  auto own = make_identity(profile_, "AppData/Local/ai.corvane.vpn/runtime/ziti-identity.runtime.json");
  auto other =
      make_identity(root_.path() / "Users" / "bob", "AppData/Roaming/ai.corvane.vpn/ziti-identity.json");
  auto unmanaged = make_identity(profile_, "Documents/ziti-identity.json");
  // A directory that bears the name of a permitted identity file: the location is right, but it is
  // no file, so it must be refused.
  ASSERT_TRUE(platform::create_dir_all(profile_ / "AppData/Roaming/ai.corvane.vpn/ziti-identity.json").ok());
  // A link in the client's profile to another user's identity is the other user's file.
  ASSERT_TRUE(platform::create_dir_all(profile_ / "AppData/Local/ai.corvane.vpn").ok());
  std::filesystem::create_symlink(other, profile_ / "AppData/Local/ai.corvane.vpn/ziti-identity.json");
  struct Case {
    std::string path;
    std::string reply;
  };
  const std::string refused =
      R"({"last_error":"refusing to use an unmanaged identity path","running":false})";
  // The first four paths get one and the same refusal. The last lies in a permitted folder of the
  // client's own profile and is merely missing, so there the system's error may be told.
  for (
      const Case& c : std::vector<Case>{
          {other.string(), refused},
          {unmanaged.string(), refused},
          {(profile_ / "AppData/Roaming/ai.corvane.vpn/ziti-identity.json").string(), refused},
          {(profile_ / "AppData/Local/ai.corvane.vpn/ziti-identity.json").string(), refused},
          {(profile_ / "AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi").string(),
           R"j({"last_error":"identity file is unavailable: The system cannot find the file specified. (os error 2)","running":false})j"},
      }) {
    EXPECT_EQ(execute(start_command(c.path)).reply, c.reply) << c.path;
  }
  // Refused paths must be stopped by validation, before the supervisor sees a request.
  EXPECT_TRUE(supervisor_->starts.empty());
  // Probes of another user's folder learn nothing: an existing and a missing file get the same
  // answer, named directly or through a link in the client's own profile.
  const auto bobs_folder = other.parent_path();
  // The tail of this path looks like a managed identity folder, but it sits under Links and leads
  // to bob's folder.
  const auto redirected = profile_ / "Links/AppData/Roaming/ai.corvane.vpn";
  // Just the parent is created, because the link itself takes the last name.
  ASSERT_TRUE(platform::create_dir_all(redirected.parent_path()).ok());
  std::filesystem::create_symlink(bobs_folder, redirected);
  // Bob's folder holds the .json file but no .dpapi file, so each pair asks once for an existing
  // and once for a missing file. A differing reply would reveal which one exists.
  for (const auto& probe : {bobs_folder / "ziti-identity.json", bobs_folder / "ziti-identity.dpapi",
                            redirected / "ziti-identity.json", redirected / "ziti-identity.dpapi"}) {
    EXPECT_EQ(execute(start_command(probe.string())).reply, refused) << probe;
  }
  // The client's own file, named by its Windows path, is accepted.
  const std::string windows_text =
      "C:\\Users\\alice\\AppData\\Local\\ai.corvane.vpn\\runtime\\ziti-identity.runtime.json";
  // The Windows text has to be mapped to the test's profile folder, and the supervisor must
  // receive the resolved path of the same file.
  EXPECT_EQ(reply_object(execute(start_command(windows_text)))["running"], true);
  EXPECT_EQ(supervisor_->starts.back().identity_path, std::filesystem::canonical(own).string());
  // A client whose profile cannot be told is refused every identity path.
  context_->profile_of = [](std::uint32_t) {
    return Result<std::filesystem::path>(Error("no account for user id 7"));
  };
  // This same file was accepted a moment ago, so the refusal comes from the failed profile lookup
  // alone. The path is absolute, hence the general refusal and not the "must be absolute" error.
  EXPECT_EQ(execute(start_command(own.string())).reply, refused);
}

// Timeline: the first start holds the lifecycle from 0 to about 400 ms. The second and third queue
// at about 50 ms and give up at about 200 ms. The fourth arrives at about 80 ms, finds both places
// taken and is turned away at once.
TEST_F(CommandTest, StartQueueSaturatesAndTheLifecycleWaitIsBounded) {
  install_managed_tunnel_program();
  auto identity = make_identity(profile_, "AppData/Roaming/ai.corvane.vpn/ziti-identity.json").string();
  supervisor_->start_duration = 400ms;
  context_->timings.start_lifecycle_wait = 150ms;
  auto first = asio::co_spawn(io_, execute_helper_command(start_command(identity), client_, context_),
                              asio::use_future);
  // Gives the first start time to take the lifecycle, so that the next two have to wait behind it.
  std::this_thread::sleep_for(50ms);
  auto second = asio::co_spawn(io_, execute_helper_command(start_command(identity), client_, context_),
                               asio::use_future);
  auto third = asio::co_spawn(io_, execute_helper_command(start_command(identity), client_, context_),
                              asio::use_future);
  // Long enough for both waiters to take their places, yet well below their 150 ms wait; with a
  // longer sleep they could have given up before the fourth start arrives.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(
      execute(start_command(identity)).reply,
      R"({"last_error":"Ziti lifecycle is temporarily saturated; 2 start requests are already queued and this one was not queued","running":false})");
  EXPECT_EQ(
      second.get().reply,
      R"({"last_error":"Ziti lifecycle is temporarily busy; start request was not queued after 150ms","running":false})");
  EXPECT_EQ(
      third.get().reply,
      R"({"last_error":"Ziti lifecycle is temporarily busy; start request was not queued after 150ms","running":false})");
  // The running start is not disturbed by the requests that failed around it.
  EXPECT_EQ(Json::parse(first.get().reply)["running"], true);
  // Both places are free again: waiters that time out must give theirs back, or later starts would
  // be refused for good.
  EXPECT_EQ(supervisor_->start_queue().available(), 2u);
}

TEST_F(CommandTest, StopAndStartFailuresReachTheClientUnchanged) {
  install_managed_tunnel_program();
  // Replaces the double's normal start with a failure, whose text must arrive in the reply word
  // for word.
  supervisor_->on_start = [](const TunnelStartRequest&) {
    return Result<SupervisorStatus>(Error("tunnel did not start"));
  };
  auto identity = make_identity(profile_, "AppData/Roaming/ai.corvane.vpn/ziti-identity.json").string();
  EXPECT_EQ(execute(start_command(identity)).reply,
            R"({"last_error":"tunnel did not start","running":false})");
  // A different error already stands in the status, so the check below shows that the failure of
  // this stop takes precedence over it.
  supervisor_->status.last_error = "supervisor's own";
  supervisor_->stop_result = Error("stop failed: process still alive");
  auto stop = reply_object(execute(HelperCommand{.cmd = "ziti_stop"}));
  EXPECT_EQ(stop["command_ok"], false);
  EXPECT_EQ(stop["last_error"], "stop failed: process still alive");
  EXPECT_NE(log_text().find("client_pid=321 client_uid=1000"), std::string::npos);
}

// Three pauses in a row on the same supervisor: a clean one, one whose cleanup returns an error
// and one whose cleanup throws. Each builds on the state the previous one left.
TEST_F(CommandTest, PauseCleansUpAndKeepsThePlanWhenCleanupFails) {
  supervisor_->network_enabled = true;
  supervisor_->request_dns_ip_range = "100.64.10.1/24";
  supervisor_->request_domains = std::vector<std::string>{"corp.example"};
  auto ok = reply_object(execute(HelperCommand{.cmd = "ziti_pause"}));
  EXPECT_EQ(ok["command_ok"], true);
  EXPECT_EQ(ok["network_enabled"], false);
  ASSERT_EQ(supervisor_->cleanups.size(), 1u);
  EXPECT_EQ(supervisor_->cleanups[0].first, (ResolverMap{{"corp.example", "100.64.10.2"}}));
  EXPECT_EQ(supervisor_->cleanups[0].second, "100.64.10.1");
  // After a successful cleanup the stored plan is empty, as no resolver entries remain to be
  // removed.
  EXPECT_EQ(dns_->persisted.back(), ResolverMap{});

  // No request: the recorded plan, the address derived from it, the plan kept after a failure.
  supervisor_->request_dns_ip_range.reset();
  supervisor_->request_domains.reset();
  supervisor_->resolvers = {{"a.example", "100.64.20.2"}};
  supervisor_->cleanup_result = Error("Remove-DnsClientNrptRule failed");
  auto failed = reply_object(execute(HelperCommand{.cmd = "ziti_pause"}));
  EXPECT_EQ(failed["command_ok"], false);
  EXPECT_EQ(failed["last_error"], "pause remove_windows_resolvers failed: Remove-DnsClientNrptRule failed");
  EXPECT_EQ(supervisor_->cleanups[1].second, "100.64.20.1");
  // The plan survives both in storage and in memory, so that a later attempt still knows which
  // entries to remove.
  EXPECT_EQ(dns_->persisted.back(), (ResolverMap{{"a.example", "100.64.20.2"}}));
  EXPECT_EQ(supervisor_->resolvers, (ResolverMap{{"a.example", "100.64.20.2"}}));

  // Now the cleanup throws instead of returning an error. The exception must become a reply, and
  // the lock must be released on that path too.
  supervisor_->cleanup_throws = true;
  auto lost = reply_object(execute(HelperCommand{.cmd = "ziti_pause"}));
  EXPECT_EQ(lost["last_error"], "Windows cleanup task failed: worker lost");
  EXPECT_FALSE(supervisor_->lifecycle_lock().is_locked());
}

TEST_F(CommandTest, StatsReadCountersOnceAtATimeAndFallBackToZero) {
  supervisor_->services = {"a", "b"};
  supervisor_->network_enabled = true;
  auto none = execute(HelperCommand{.cmd = "ziti_stats"});
  // Without a DNS range there is no address to look the counters up by, so zero is reported and no
  // query is made.
  EXPECT_EQ(Json::parse(none.reply)["tx_bytes"], 0);
  EXPECT_TRUE(counters_->queried.empty());

  supervisor_->request_dns_ip_range = "100.64.10.1/24";
  // Compared as raw text, so the order of the fields and the null for dns_healthy are part of the
  // check.
  EXPECT_EQ(
      execute(HelperCommand{.cmd = "ziti_stats"}).reply,
      R"({"tx_bytes":1234,"rx_bytes":5678,"services":["a","b"],"router_connected":false,"network_enabled":true,)"
      R"("dns_healthy":null,"dns_ready_flushed":false,"lifecycle_busy":false})");
  // The lookup uses the bare address, without the /24 suffix of the range.
  EXPECT_EQ(counters_->queried.back(), "100.64.10.1");

  // A slow query: the first answer gives up after the query wait, the next finds the reader
  // still taken; both report zero.
  counters_->delay = 300ms;
  // The query takes 300 ms but the command waits just 50 ms for it. The query runs on and keeps
  // the reader, so the second command gives up after its own 20 ms.
  context_->timings.counter_query_wait = 50ms;
  context_->timings.counter_reader_wait = 20ms;
  EXPECT_EQ(Json::parse(execute(HelperCommand{.cmd = "ziti_stats"}).reply)["rx_bytes"], 0);
  EXPECT_EQ(Json::parse(execute(HelperCommand{.cmd = "ziti_stats"}).reply)["rx_bytes"], 0);
  // One query from the successful command and one slow one: the command that could not get the
  // reader started none.
  EXPECT_EQ(counters_->queried.size(), 2u);
  // While a lifecycle operation runs, the stats say so.
  auto held = supervisor_->lifecycle_lock().try_lock();
  // The test still holds the lock here, so statistics must be answered without waiting for it.
  EXPECT_EQ(Json::parse(execute(HelperCommand{.cmd = "ziti_stats"}).reply)["lifecycle_busy"], true);
}

// Adds the reset command and the two folders it works on, within the client's profile.
class IdentityResetTest : public CommandTest {
 protected:
  CommandOutcome reset(const std::string& path) {
    return execute(HelperCommand{.cmd = "ziti_reset_identity", .identity_path = path});
  }
  // These initialisers read profile_, so the base fixture has to set it in its constructor; SetUp
  // would run too late.
  std::filesystem::path roaming_ = profile_ / "AppData/Roaming/ai.corvane.vpn";
  std::filesystem::path runtime_ = profile_ / "AppData/Local/ai.corvane.vpn/runtime";
};

TEST_F(IdentityResetTest, RoamingProtectedIdentityTakesItsSiblingsAndTheRuntimeCopy) {
  // The first three names are identity artifacts. The fourth is an unrelated neighbour, which
  // shows that the folder is not simply emptied.
  for (auto name : {"ziti-identity.dpapi", "ziti-identity.ott.jwt", "ziti-identity.json", "keep.txt"}) {
    make_identity(profile_, std::string("AppData/Roaming/ai.corvane.vpn/") + name);
  }
  make_identity(profile_, "AppData/Local/ai.corvane.vpn/runtime/ziti-identity.runtime.json");
  auto reply = reply_object(reset((roaming_ / "ziti-identity.dpapi").string()));
  EXPECT_EQ(reply["identity_reset"], true) << reply.dump();
  EXPECT_EQ(reply["last_error"], nullptr);
  // The tunnel is stopped before its files go, and this is the one call the reset makes to the
  // supervisor.
  EXPECT_EQ(supervisor_->calls, (std::vector<std::string>{"stop"}));
  for (auto name : {"ziti-identity.dpapi", "ziti-identity.ott.jwt", "ziti-identity.json"}) {
    EXPECT_FALSE(platform::path_exists(roaming_ / name)) << name;
  }
  EXPECT_TRUE(platform::path_exists(roaming_ / "keep.txt"));
  // The request named the roaming file, yet the runtime copy in the other folder goes with it.
  EXPECT_FALSE(platform::path_exists(runtime_ / "ziti-identity.runtime.json"));
  // Nothing left: still a success.
  EXPECT_EQ(reply_object(reset((roaming_ / "ziti-identity.dpapi").string()))["identity_reset"], true);
}

// The reverse of the test above: naming the runtime copy clears the artifacts beside it, but the
// roaming identity stays.
TEST_F(IdentityResetTest, RuntimeCopyLeavesTheRoamingFolderAlone) {
  make_identity(profile_, "AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi");
  for (auto name : {"ziti-identity.runtime.json", "ziti-identity.runtime.ott.jwt", "ziti-identity.json"}) {
    make_identity(profile_, std::string("AppData/Local/ai.corvane.vpn/runtime/") + name);
  }
  EXPECT_EQ(reply_object(reset((runtime_ / "ziti-identity.runtime.json").string()))["identity_reset"], true);
  EXPECT_FALSE(platform::path_exists(runtime_ / "ziti-identity.runtime.ott.jwt"));
  EXPECT_FALSE(platform::path_exists(runtime_ / "ziti-identity.json"));
  EXPECT_TRUE(platform::path_exists(roaming_ / "ziti-identity.dpapi"));
}

TEST_F(IdentityResetTest, RefusalsDeleteNothing) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  auto bob = root_.path() / "Users" / "bob";
  auto bobs = make_identity(bob, "AppData/Roaming/ai.corvane.vpn/ziti-identity.json");
  make_identity(profile_, "Documents/ziti-identity.json");
  // The client's identity folder redirected elsewhere.
  auto elsewhere = make_identity(root_.path() / "elsewhere", "ziti-identity.json");
  // Stops one level short, because the next name, ai.corvane.vpn, has to be the link.
  ASSERT_TRUE(platform::create_dir_all(profile_ / "AppData/Local").ok());
  std::filesystem::create_directory_symlink(elsewhere.parent_path(),
                                            profile_ / "AppData/Local/ai.corvane.vpn");
  struct Case {
    std::string path;
    std::string error;
  };
  // In order: another user's file, a relative path, a file of the client outside the identity
  // folders, and a path that looks right but passes through the link. The last gets an error of
  // its own.
  for (const Case& c : std::vector<Case>{
           {bobs.string(), "refusing to delete unexpected identity path"},
           {"AppData\\Roaming\\ai.corvane.vpn\\ziti-identity.json",
            "refusing to delete unexpected identity path"},
           {(profile_ / "Documents/ziti-identity.json").string(),
            "refusing to delete unexpected identity path"},
           {(profile_ / "AppData/Local/ai.corvane.vpn/ziti-identity.json").string(),
            "refusing to delete identity through a redirected directory"},
       }) {
    auto reply = reply_object(reset(c.path));
    EXPECT_EQ(reply["identity_reset"], false) << c.path;
    EXPECT_EQ(reply["last_error"], c.error) << c.path;
  }
  EXPECT_TRUE(platform::path_exists(bobs));
  EXPECT_TRUE(platform::path_exists(elsewhere));
  // Every refusal came after the tunnel was stopped.
  EXPECT_EQ(supervisor_->calls.size(), 4u);
  // A failed stop deletes nothing.
  supervisor_->stop_result = Error("stop failed");
  // A path that would otherwise be accepted, so nothing but the failed stop can keep the file in
  // place.
  make_identity(profile_, "AppData/Roaming/ai.corvane.vpn/ziti-identity.json");
  EXPECT_EQ(reply_object(reset((roaming_ / "ziti-identity.json").string()))["last_error"], "stop failed");
  EXPECT_TRUE(platform::path_exists(roaming_ / "ziti-identity.json"));
}

TEST_F(IdentityResetTest, DirectoriesAndLinksAreReportedAndLeftAlone) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  make_identity(profile_, "AppData/Roaming/ai.corvane.vpn/ziti-identity.json");
  // A directory under an artifact's name. It must be reported, not removed along with its
  // contents.
  ASSERT_TRUE(platform::create_dir_all(roaming_ / "ziti-identity.ott.jwt").ok());
  auto target = make_identity(profile_, "Documents/precious.txt");
  // An artifact's name that is really a link to a file the reset has no business with.
  std::filesystem::create_symlink(target, roaming_ / "ziti-identity.dpapi");
  auto reply = reply_object(reset((roaming_ / "ziti-identity.json").string()));
  EXPECT_EQ(reply["identity_reset"], false);
  // The messages carry the resolved folder. Just the folder is resolved here, since resolving the
  // link's full path would give its target.
  const auto folder = std::filesystem::canonical(roaming_);
  const std::string dir = (folder / "ziti-identity.ott.jwt").string();
  const std::string link = (folder / "ziti-identity.dpapi").string();
  // Failures are joined in the order they occur and repeats are kept, so the directory appears
  // twice. A failure does not end the run, or the list would stop at the first.
  EXPECT_EQ(reply["last_error"], "failed to remove Ziti identity artifact(s): " + dir +
                                     ": not a regular file; " + link + ": not a regular file; " + dir +
                                     ": not a regular file");
  EXPECT_FALSE(platform::path_exists(roaming_ / "ziti-identity.json"));
  // is_symlink looks at the link itself, so this proves that the link was left, and the next check
  // that its target was.
  EXPECT_TRUE(std::filesystem::is_symlink(roaming_ / "ziti-identity.dpapi"));
  EXPECT_TRUE(platform::path_exists(target));
}

// Calls planning and removal separately, because the swap has to happen between the two steps that
// a reset command performs in one go.
TEST_F(IdentityResetTest, AFolderSwappedForALinkAfterTheCheckDeletesNothingOutsideTheProfile) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  auto bob = root_.path() / "Users" / "bob";
  std::vector<std::filesystem::path> bobs;
  // Bob gets all three artifact names, so a removal that followed the link would be sure to hit
  // one of his files.
  for (auto name : {"ziti-identity.dpapi", "ziti-identity.json", "ziti-identity.ott.jwt"})
    bobs.push_back(make_identity(bob, std::string("AppData/Roaming/ai.corvane.vpn/") + name));
  make_identity(profile_, "AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi");
  // Planned while the folder is still a real one, so the plan itself is valid and the removal has
  // to notice the change.
  auto plan = plan_identity_reset((roaming_ / "ziti-identity.dpapi").string(), profile_);
  ASSERT_TRUE(plan.ok()) << plan.error().message();

  // Between the check and the removal, the client swaps its folder for a link to bob's.
  ASSERT_TRUE(platform::rename_file(roaming_, roaming_.parent_path() / "moved").ok());
  std::filesystem::create_directory_symlink(bobs[0].parent_path(), roaming_);
  auto removed = remove_planned_identity_artifacts(*plan);
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().message().find("(os error 1920)"), std::string::npos)
      << removed.error().message();
  for (const auto& file : bobs) EXPECT_TRUE(platform::path_exists(file)) << file;
  // An ancestor swapped for a link is refused the same way.
  ASSERT_TRUE(platform::remove_file(roaming_).ok());
  // Now the folder above is swapped. Seen through that link, ai.corvane.vpn is a real directory
  // again, so checking the last folder alone would not notice it.
  ASSERT_TRUE(platform::rename_file(roaming_.parent_path(), profile_ / "AppData/moved-roaming").ok());
  std::filesystem::create_directory_symlink(bob / "AppData/Roaming", roaming_.parent_path());
  // The old plan is used again: its paths read the same as before, but now lead into bob's
  // profile.
  EXPECT_FALSE(remove_planned_identity_artifacts(*plan).ok());
  for (const auto& file : bobs) EXPECT_TRUE(platform::path_exists(file)) << file;
}

}  // namespace
}  // namespace corvane::helper::testing
