#include <cstdio>

#include <gtest/gtest.h>

#include "base/hex.h"
#include "helper_contracts/helper_paths.h"
#include "platform/canonical_path.h"
#include "platform/process_table.h"
#include "platform/testing/eventually.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "platform/user_accounts.h"
#include "supervisor/tunnel_identity_copy.h"
#include "supervisor/tunnel_processes.h"
#include "supervisor/ziti_supervisor.h"
#include "test_support.h"
#include "testkit/fake_tunnel.h"

#ifndef _WIN32
// The swapping account is a forked child that changes its user: Windows has no fork, and wine
// runs every process as the one user (nor can it make links). This runs on the stand-ins.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/forked_child.h"
#endif

namespace corvane::helper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// supervisor_ is empty until make() is called, so each test calls make() before start() or
// status(). A test may change the environment or script the fake first, because the launch only
// happens in start().
class Supervisor : public testing::TunnelMachine {
 protected:
  void TearDown() override {
    // The stop runs before the base teardown, since the supervisor works on the base's io_ and
    // pool_. The pointer is null when a test was skipped before make(). The result is dropped
    // because this is only cleanup.
    if (supervisor_) (void)run(supervisor_->stop_tunnel_locked());
    TunnelMachine::TearDown();
  }

  void make(SupervisorTimings timings = testing::patient_supervisor_timings(),
            std::function<Status(std::uint32_t)> terminate = {}) {
    // One object serves as both dns_policy and dns, so a test finds the rule removals, applied
    // maps and verifiers in one place.
    SupervisorDependencies deps{.runtime = {io_.get_executor(), &pool_},
                                .dns_policy = dns_,
                                .dns = dns_,
                                .observers = std::make_shared<testing::OutputDrainingObservers>(),
                                .timings = timings,
                                .terminate_tracked = std::move(terminate)};
    supervisor_ = ZitiSupervisor::create(std::move(deps));
  }

  // Takes the lifecycle lock as a caller of the supervisor must, and holds it until the coroutine
  // returns. The reply is therefore made while the lock is still held.
  Result<SupervisorStatus> start(const TunnelStartRequest& r) {
    // The lambda captures nothing and takes its inputs by value. Parameters are kept in the
    // coroutine's frame, while captures would stay in the lambda object and could be gone when the
    // coroutine resumes.
    auto task = [](std::shared_ptr<ZitiSupervisor> s,
                   TunnelStartRequest r) -> boost::asio::awaitable<Result<SupervisorStatus>> {
      auto lifecycle = co_await s->lifecycle_lock().lock();
      Result<SupervisorStatus> started = co_await s->start_tunnel(r);
      co_return started;
    };
    return run(task(supervisor_, r));
  }

  // Reads the state without taking the lifecycle lock, unlike start().
  SupervisorStatus status() { return run(supervisor_->collect_supervisor_status()); }

  // The fake records its run just after it starts; waits until `count` runs show.
  std::vector<testkit::FakeTunnelRun> runs(std::size_t count) const {
    std::vector<testkit::FakeTunnelRun> recorded;
    // The outcome of the wait is not checked here. When time runs out the caller gets the records
    // there are, so callers compare the size before they index.
    platform::testing::eventually([&] {
      recorded = tunnel_->runs().value();
      return recorded.size() >= count;
    });
    return recorded;
  }

  static bool process_gone(std::uint32_t pid) { return !is_managed_tunnel_process_alive(pid); }

  // Shared with the supervisor, so a test can read its records and set failures after make() has
  // handed it over.
  std::shared_ptr<testing::RecordingDns> dns_ = std::make_shared<testing::RecordingDns>();
  std::shared_ptr<ZitiSupervisor> supervisor_;
};

TEST_F(Supervisor, FreshSupervisorReportsNothingAndItsStopChangesNothing) {
  make();
  const SupervisorStatus fresh = status();
  EXPECT_EQ(fresh, SupervisorStatus{});
  EXPECT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  // A stop with nothing to stop must not count as a lifecycle change, and it must leave the
  // machine's name resolution rules alone.
  EXPECT_EQ(supervisor_->state().lifecycle_generation, 0u);
  EXPECT_TRUE(dns_->nrpt_removals.empty());
}

TEST_F(Supervisor, StartLaunchesTheManagedCommandLineWithoutProxyVariables) {
  // Both spellings are set because names that differ only in case are separate variables on POSIX
  // systems.
  for (const char* proxy :
       {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"})
    env_.set(proxy, "http://proxy.invalid:3128");
  // Shows that the tunnel inherits the rest of the environment and only the proxy variables are
  // taken out.
  env_.set("CORVANE_KEEP_ME", "1");
  make();
  auto reply = start(request());
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_TRUE(reply->running);
  // The reply is made inside start(), under the lifecycle lock, so it reports the lifecycle as
  // busy.
  EXPECT_TRUE(reply->lifecycle_busy);
  // Running means only that the process was launched; the fake has reported nothing yet that would
  // make the tunnel ready.
  EXPECT_FALSE(reply->fully_ready);
  // This turns true only after a stop has seen the process go.
  EXPECT_FALSE(reply->process_cleanup_confirmed);
  EXPECT_TRUE(reply->network_enabled);
  EXPECT_EQ(reply->resolver_count, 1u);
  EXPECT_EQ(reply->identity_path, identity_);
  EXPECT_FALSE(reply->last_error.has_value());
  ASSERT_TRUE(reply->pid.has_value());
  ASSERT_TRUE(reply->started_at.has_value());
  EXPECT_TRUE(reply->started_at->ends_with("+00:00"));

  auto runs = this->runs(1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pid, *reply->pid);
  EXPECT_EQ(runs[0].program, managed_tunnel_program_path().string());
  // The tunnel is given the helper's private copy of the identity, not the user's file.
  ASSERT_EQ(runs[0].args.size(), 5u);
  // The copy's name is not known beforehand, so it is taken from the argument after --identity and
  // then checked by its folder, content and permissions.
  const fs::path copy = runs[0].args[2];
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"run", "--identity", copy.string(), "--dns-ip-range",
                                                    "100.64.10.1/24"}));
  EXPECT_EQ(copy.parent_path(), tunnel_identity_dir());
  EXPECT_EQ(runs[0].identity, "{\"id\":1}");
  // The mask drops the file type bits and leaves the permissions: only the owner may read or write
  // the copy, or enter its folder.
  EXPECT_EQ(platform::link_metadata(copy).value().mode & 0777, 0600u);
  EXPECT_EQ(platform::link_metadata(tunnel_identity_dir()).value().mode & 0777, 0700u);
  for (const char* proxy :
       {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"})
    EXPECT_EQ(runs[0].env.count(proxy), 0u) << proxy;
  EXPECT_EQ(runs[0].env.at("CORVANE_KEEP_ME"), "1");

  ASSERT_EQ(dns_->applied.size(), 1u);
  EXPECT_EQ(dns_->applied[0].second, (ResolverMap{{"zuro.corvane.internal", "100.64.10.2"}}));
  ASSERT_EQ(dns_->verifiers.size(), 1u);
  EXPECT_EQ(dns_->verifiers[0].dns_server, "100.64.10.2");
  // The verifier is bound to this launch's process, so its findings cannot be taken for those of a
  // later tunnel.
  EXPECT_EQ(dns_->verifiers[0].pid, reply->pid);
  EXPECT_EQ(log_count("ziti supervisor started"), 1u);
  EXPECT_TRUE(status().running);
}

TEST_F(Supervisor, IdenticalStartReusesTheProcessAndAChangedIdentityRestartsIt) {
  make();
  auto first = start(request()).value();
  auto second = start(request());
  ASSERT_TRUE(second.ok()) << second.error().message();
  // The same pid proves reuse: the request and the identity's content are both unchanged.
  EXPECT_EQ(second->pid, first.pid);
  // Waits for the first run's record: a process ended by the restart before it wrote it would
  // never show.
  EXPECT_EQ(runs(1).size(), 1u);

  // Same identity file rewritten with other content: stop, then a fresh launch.
  ASSERT_TRUE(platform::write_file(identity_, "{\"id\":2}"));
  auto third = start(request());
  ASSERT_TRUE(third.ok()) << third.error().message();
  // The path is the same as before, so only a comparison of the content can have caused this
  // restart.
  EXPECT_NE(third->pid, first.pid);
  EXPECT_TRUE(process_gone(*first.pid));
  EXPECT_EQ(runs(2).size(), 2u);
  // Exactly one entry: the identical start before it must not log a re-enrolment.
  EXPECT_EQ(log_count("Identity re-enrolled (content changed): " + identity_), 1u);

  // Another identity file restarts it too; warmup hosts alone do not.
  TunnelStartRequest warm = request();
  warm.warmup_hosts = std::vector<std::string>{"api.example"};
  // Warmup hosts are not part of what the process is launched with, so they must not cost the user
  // a running tunnel.
  EXPECT_EQ(start(warm).value().pid, third->pid);
  const std::string other = (fs::path(identity_).parent_path() / "ziti-identity.dpapi").string();
  TunnelStartRequest changed = request();
  changed.identity_path = other;
  ASSERT_TRUE(platform::write_file(other, "{\"id\":3}"));
  auto fourth = start(changed).value();
  EXPECT_NE(fourth.pid, third->pid);
  // Three records for five starts: the identical start and the one with warmup hosts launched
  // nothing. The last record is that of the newest process.
  EXPECT_EQ(runs(3).back().identity, "{\"id\":3}");
}

TEST_F(Supervisor, TheIdentityCopyLivesWithItsTunnelAndLeftoversGoAtTheHelpersStart) {
  make();
  auto first = start(request()).value();
  const fs::path first_copy = runs(1).back().args[2];
  EXPECT_TRUE(platform::path_exists(first_copy));
  // A changed identity: the old process and its copy go, the new process has a copy of its own.
  ASSERT_TRUE(platform::write_file(identity_, "{\"id\":2}"));
  auto second = start(request()).value();
  // Stops the test here if the process was reused, since a second record would then never appear
  // and the index below would fetch the first copy again.
  ASSERT_NE(second.pid, first.pid);
  const fs::path second_copy = runs(2).back().args[2];
  // The first copy must go with its process, so that private keys do not pile up over restarts.
  EXPECT_FALSE(platform::path_exists(first_copy));
  EXPECT_EQ(platform::read_file_bounded(second_copy, 64).value(), "{\"id\":2}");
  ASSERT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  EXPECT_FALSE(platform::path_exists(second_copy));
  // The folder itself stays; only the copies in it are removed.
  EXPECT_TRUE(platform::list_directory(tunnel_identity_dir()).value().empty());

  // What a killed helper left behind is removed when the next one starts; nothing else is.
  const fs::path leftover = write_tunnel_identity_copy("{\"id\":3}").value();
  // A file that is not an identity copy must survive, which shows that the cleanup picks out its
  // own files and does not empty the folder.
  ASSERT_TRUE(platform::write_file(tunnel_identity_dir() / "keep.txt", "x"));
  ASSERT_TRUE(remove_tunnel_identity_copies());
  EXPECT_FALSE(platform::path_exists(leftover));
  EXPECT_TRUE(platform::path_exists(tunnel_identity_dir() / "keep.txt"));
}

TEST_F(Supervisor, TheIdentityCopiesFolderIsUsedOnlyAsARealFolder) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  make();
  (void)platform::remove_tree(tunnel_identity_dir());
  // Only the parent is made, so that the link can take the folder's own name.
  ASSERT_TRUE(platform::create_dir_all(tunnel_identity_dir().parent_path()));
  // The link leads to a real, usable folder. Following it would work, so the refusal can only come
  // from its being a link.
  ASSERT_TRUE(platform::testing::make_symlink(root_.path(), tunnel_identity_dir()).ok());
  auto refused = start(request());
  ASSERT_FALSE(refused.ok());
  // The first part names the step of the start that failed and the rest gives the cause.
  EXPECT_EQ(refused.error().message(),
            "copy the identity for the tunnel: refusing to use tunnel identity folder " +
                tunnel_identity_dir().string() + ": a link");
}

TEST_F(Supervisor, StopEndsTheTrackedProcessAndRemovesNameResolution) {
  make();
  auto started = start(request()).value();
  const auto before = Clock::now();
  ASSERT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  // The stop ends with the tunnel's exit, long before its exit wait would have.
  EXPECT_LT(Clock::now() - before, testing::patient_supervisor_timings().exit_wait / 2);
  EXPECT_TRUE(process_gone(*started.pid));
  // This line is logged only when the first termination was not enough, so its absence shows that
  // one request ended the tunnel.
  EXPECT_EQ(log_count("zet did not exit within 1.5s"), 0u);

  const SupervisorStatus stopped = status();
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.pid.has_value());
  EXPECT_TRUE(stopped.process_cleanup_confirmed);
  EXPECT_EQ(stopped.resolver_count, 0u);
  EXPECT_FALSE(stopped.network_enabled);
  ASSERT_EQ(dns_->nrpt_removals.size(), 1u);
  // The rule is removed by suffix: the resolver's domain "zuro.corvane.internal" with a dot in
  // front.
  EXPECT_EQ(dns_->nrpt_removals[0].second, std::vector<std::string>{".zuro.corvane.internal"});
  ASSERT_FALSE(dns_->persisted.empty());
  // The last state written must be an empty map, or a later recovery would find resolvers that no
  // longer exist.
  EXPECT_TRUE(dns_->persisted.back().empty());
}

TEST_F(Supervisor, ATunnelThatIgnoresTheFirstTerminationGetsTheSecond) {
  // A hard kill cannot be ignored on this platform; the first request is swallowed instead, as a
  // process stuck in a driver call would not end on it.
  std::vector<std::uint32_t> terminations;
  SupervisorTimings timings = testing::patient_supervisor_timings();
  // Shortened because this wait really does run out here: the first request has no effect, so the
  // supervisor sits through it before it tries again.
  timings.exit_wait = std::chrono::milliseconds(300);
  auto terminate = [&terminations](std::uint32_t pid) -> Status {
    terminations.push_back(pid);
    // Reports success without doing anything, so the supervisor believes the request was made and
    // learns only from the wait that the process is still there.
    if (terminations.size() == 1) return {};
    return terminate_owned_tunnel_process(pid);
  };
  ASSERT_TRUE(tunnel_->script({.ignore_termination = true}));
  make(timings, terminate);
  auto started = start(request()).value();
  ASSERT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  // Exactly two requests, both for the same pid: the second goes to the tracked process and no
  // third is needed.
  EXPECT_EQ(terminations, (std::vector<std::uint32_t>{*started.pid, *started.pid}));
  EXPECT_EQ(log_count("zet did not exit within 1.5s, sending SIGKILL pid=" + std::to_string(*started.pid)),
            1u);
  EXPECT_TRUE(process_gone(*started.pid));
  EXPECT_TRUE(status().process_cleanup_confirmed);
}

// The blocks share one supervisor and depend on their order. The first three launch nothing, the
// fourth launches with a range that yields no DNS server, the fifth restarts that tunnel with a
// good range, and the last stops it.
TEST_F(Supervisor, StartFailuresAndNameResolutionFailures) {
  make();
  {
    const std::string missing = (fs::path(identity_).parent_path() / "ziti-identity.dpapi").string();
    TunnelStartRequest r = request();
    r.identity_path = missing;
    auto reply = start(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "ziti identity not found at " + missing);
    // The failure is also kept in the status, where a later reader who never saw the reply can
    // find it.
    EXPECT_EQ(status().last_error, reply.error().message());
  }
  {
    // Identity files are small: one larger than the helper reads is refused, not half-read.
    ASSERT_TRUE(platform::write_file(identity_, std::string(kIdentityFileLimit + 1, 'a')));
    // The file is one byte over the limit, 1048577 bytes, so this tests the exact edge.
    auto reply = start(request());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(),
              "ziti identity cannot be read at " + identity_ + ": file exceeds 1048576 bytes");
    EXPECT_TRUE(tunnel_->runs().value().empty());
    // Restores a good identity, which the blocks below rely on.
    ASSERT_TRUE(platform::write_file(identity_, "{\"id\":1}"));
  }
  {
    // A missing program is not the managed program (nor is a link in its place: see below).
    const fs::path program = managed_tunnel_program_path();
    const fs::path elsewhere = program.parent_path() / "elsewhere.exe";
    fs::rename(program, elsewhere);
    auto reply = start(request());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "ziti-edge-tunnel binary not found at " + program.string());
    EXPECT_TRUE(tunnel_->runs().value().empty());
    fs::remove(elsewhere);
    // Puts a working program back for the next blocks. From here on runs() reads the records of
    // this new install.
    tunnel_.emplace(testkit::FakeTunnel::install(managed_bin_dir()).value());
  }
  {
    TunnelStartRequest r = request();
    // The DNS server would be the address after the given one, and the one after .255 lies outside
    // the /24, so none can be derived.
    r.dns_ip_range = "100.64.10.255/24";
    auto reply = start(r);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    // The start itself succeeds and its reply carries no error; the name resolution failure shows
    // only in a status read afterwards.
    EXPECT_FALSE(reply->last_error.has_value());
    EXPECT_FALSE(reply->network_enabled);
    EXPECT_EQ(status().last_error, "could not derive DNS server IP from range 100.64.10.255/24");
    EXPECT_TRUE(dns_->verifiers.empty());
    // The range still reaches the tunnel unchanged: deriving the DNS server is the supervisor's
    // concern and does not alter the arguments.
    EXPECT_EQ(runs(1).back().args.back(), "100.64.10.255/24");
  }
  {
    // Set before a start whose range differs from the running tunnel's. That forces a restart, so
    // the map is applied again and meets this failure.
    dns_->apply_failure = "refusing Windows DNS mutation without durable recovery state: disk full";
    auto reply = start(request());  // another range: restart
    ASSERT_TRUE(reply.ok());
    // The tunnel runs and the resolver still counts although applying it failed; only last_error
    // tells the difference.
    EXPECT_TRUE(reply->network_enabled);
    EXPECT_EQ(status().last_error,
              "Windows DNS integration failed: refusing Windows DNS mutation without durable recovery state: "
              "disk full");
    EXPECT_EQ(status().resolver_count, 1u);
  }
  {
    dns_->nrpt_failure = "failed to delete NRPT rule(s): denied";
    Status stopped = run(supervisor_->stop_tunnel_locked());
    // The process has ended, but the stop still reports an error, because name resolution rules
    // were left behind.
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(),
              "Ziti stopped but platform cleanup failed: remove Windows resolvers: remove NRPT rules: failed "
              "to delete "
              "NRPT rule(s): denied");
    EXPECT_EQ(status().resolver_count, 1u);
    // The map is kept in memory and on disk after a failed removal, so the resolver to be removed
    // is not forgotten.
    EXPECT_EQ(dns_->persisted.back(), (ResolverMap{{"zuro.corvane.internal", "100.64.10.2"}}));
    // Lets the stop in TearDown remove the rules without the error.
    dns_->nrpt_failure.reset();
  }
}

TEST_F(Supervisor, LinksInPlaceOfTheIdentityOrTheProgramAreRefused) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  make();
  {
    // A link in place of the identity file is not the file that was accepted: the start is
    // refused and nothing runs.
    const std::string link = (fs::path(identity_).parent_path() / "ziti-identity.dpapi").string();
    // The link leads to a valid identity file, so neither its content nor its absence can explain
    // the refusal.
    ASSERT_TRUE(platform::testing::make_symlink(identity_, link).ok());
    TunnelStartRequest r = request();
    r.identity_path = link;
    auto reply = start(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "refusing to use an unmanaged identity path");
    EXPECT_TRUE(tunnel_->runs().value().empty());
  }
  {
    // A link in the managed program's place to the very program is not the managed program.
    const fs::path program = managed_tunnel_program_path();
    const fs::path elsewhere = program.parent_path() / "elsewhere.exe";
    fs::rename(program, elsewhere);
    // The program is intact under its other name and the link would start it, so only the check
    // for a link can refuse it. The message is the same as for a missing program.
    ASSERT_TRUE(platform::testing::make_symlink(elsewhere, program).ok());
    auto reply = start(request());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "ziti-edge-tunnel binary not found at " + program.string());
    EXPECT_TRUE(tunnel_->runs().value().empty());
  }
}

TEST_F(Supervisor, BusyPreflightGateFailsTheStart) {
  SupervisorTimings timings = testing::patient_supervisor_timings();
  // Cut short because the start waits this long for a gate that the test never releases in time.
  timings.preflight_gate_wait = std::chrono::milliseconds(50);
  make(timings);
  // The gate is shared beyond a single supervisor, so the test can hold it from outside. held must
  // stay in scope until start() has returned, as its end releases the gate.
  auto held = start_preflight_gate().try_lock();
  ASSERT_TRUE(held.has_value());
  auto reply = start(request());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "Windows tunnel start preflight is still busy from an earlier request");
  EXPECT_TRUE(tunnel_->runs().value().empty());
}

TEST_F(Supervisor, StartEndsStrayManagedTunnelsButNotOthers) {
  make();
  const fs::path elsewhere = root_.path() / "elsewhere";
  ASSERT_TRUE(platform::create_dir_all(elsewhere));
  // The same fake program in another folder, so only the path tells the foreign process from the
  // stray one.
  auto other = testkit::FakeTunnel::install(elsewhere).value();
  // Starts a program behind the supervisor's back, so the supervisor has no record of its pid and
  // can find it only through the process list.
  auto spawn = [&](const fs::path& program) {
    platform::ProcessOptions options;
    options.program = program;
    options.args = {"run", "--identity", identity_};
    return platform::spawn_process(options).value();
  };
  auto stray = spawn(managed_tunnel_program_path());
  auto foreign = spawn(other.program());
  // Both run (each fake notes its run once it is up), whatever the machine's load.
  ASSERT_EQ(runs(1).size(), 1u);
  ASSERT_TRUE(platform::testing::eventually([&] { return !other.runs().value().empty(); }));
  ASSERT_EQ(other.runs().value().size(), 1u);
  // Only the stray is listed, so ownership goes by the program's path, not by its file name or
  // arguments.
  ASSERT_EQ(list_owned_tunnel_processes().value(),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(stray.pid())});
  auto reply = start(request()).value();
  // The outer value is the result of the wait and the inner one the exit status, so an inner value
  // means that the process has ended.
  EXPECT_TRUE(stray.wait_for(platform::testing::kEventWait).value().has_value());
  // The foreign tunnel has no exit status yet, so the start left it running.
  EXPECT_FALSE(foreign.try_wait().value().has_value());
  // The new tunnel is on the machine's process list once its program runs (its record shows).
  ASSERT_EQ(runs(2).size(), 2u);
  EXPECT_EQ(list_owned_tunnel_processes().value(), std::vector<std::uint32_t>{*reply.pid});
}

#ifndef _WIN32
// A user who keeps swapping their identity folder with a link to another account's folder while
// asking for starts: the check before a launch sees their own folder, but whatever the tunnel is
// handed must still be their identity, never the other account's private one.
TEST_F(Supervisor, AnIdentityFolderSwappedForALinkNeverHandsTheTunnelAnotherAccountsIdentity) {
  constexpr std::uint32_t kUser = 65534;
  constexpr int kRounds = 200;
  SupervisorTimings timings = testing::patient_supervisor_timings();
  // A short poll lets each stop notice the exit quickly, which matters over 200 rounds.
  timings.exit_poll = std::chrono::milliseconds(5);
  make(timings);
  const fs::path users = platform::canonical_path(root_.path()).value() / "Users";
  const fs::path profile = users / platform::account_name_for_user_id(kUser).value();
  const fs::path roaming = profile / "AppData" / "Roaming";
  const fs::path own = roaming / "ai.corvane.vpn";
  const fs::path other = users / "victim" / "AppData" / "Roaming" / "ai.corvane.vpn";
  // The two files have the same shape and differ only in the owner, so the fake's record shows
  // which one the tunnel loaded.
  for (const auto& [folder, owner] : {std::pair{own, "user"}, std::pair{other, "victim"}}) {
    ASSERT_TRUE(platform::create_dir_all(folder));
    ASSERT_TRUE(
        platform::write_file(folder / "ziti-identity.json", std::string("{\"owner\":\"") + owner + "\"}"));
  }
  // The victim's files stay with the account that runs the test and are closed to others. The
  // swapping user cannot read them, but a process with the helper's rights could.
  ASSERT_TRUE(platform::set_permissions(other, 0700));
  ASSERT_TRUE(platform::set_permissions(other / "ziti-identity.json", 0600));
  // Changing the owner needs a privileged account. The user must own the Roaming folder as well,
  // because renaming entries needs write access to the folder that holds them.
  for (const fs::path& path : {roaming, own, own / "ziti-identity.json"})
    ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0) << path;
  TunnelStartRequest r = request();
  r.identity_path = (own / "ziti-identity.json").string();
  r.client_profile = profile.string();

  const std::string target = other.string();
  platform::testing::ForkedChild swapper([&roaming, &target](platform::testing::ForkedChild& self) {
    // Opened before the user change and kept, so the calls below work relative to this folder
    // without walking the path again.
    const int folder = ::open(roaming.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The child gives up its rights for good before it touches any name, so each swap is one that
    // an ordinary user can make. The return codes 10 and 11 tell which step failed.
    if (folder < 0 || ::setuid(kUser) != 0) return 10;
    if (::symlinkat(target.c_str(), folder, "swap") != 0) return 11;
    // Sent once the link exists, so the parent starts no round before the swapping is ready to
    // begin.
    self.signal_parent('r');
    // The exchange is atomic: the identity folder's name always exists, as either the real folder
    // or the link, and a start never fails just because it is missing. The loop ends only when the
    // parent kills the child.
    for (;;) (void)::renameat2(folder, "ai.corvane.vpn", folder, "swap", RENAME_EXCHANGE);
  });
  ASSERT_EQ(swapper.wait_for_signal(), 'r');

  std::size_t launched = 0;
  int foreign = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A refused start is an acceptable outcome, because the check may meet the link. Only rounds
    // that launch can hand over an identity, so only those are counted.
    if (start(r)) {
      ++launched;
      // The launch's record says what the tunnel loaded; it is there before the stop ends it.
      auto recorded = runs(launched);
      // Records add up over the rounds, one for each launch, so the newest belongs to this round.
      ASSERT_EQ(recorded.size(), launched);
      if (recorded.back().identity == std::string("{\"owner\":\"victim\"}")) ++foreign;
    }
    // Without the stop, the next start could reuse the running tunnel and would not read the
    // identity folder for a new launch.
    ASSERT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  }
  // The child never returns by itself, so it is killed first and then waited for, which leaves no
  // process behind.
  swapper.kill_now();
  (void)swapper.wait();
  // Printed on success too, since the number of launches tells how often the tunnel was really
  // handed an identity during the swaps.
  std::fprintf(stderr, "identity swap: %d of %d rounds loaded the other account's identity (%zu launches)\n",
               foreign, kRounds, launched);
  EXPECT_EQ(foreign, 0) << "in " << kRounds << " rounds with " << launched << " launches";
}
#endif

}  // namespace
}  // namespace corvane::helper
