#include <gtest/gtest.h>

#include "base/hex.h"
#include "helper_contracts/helper_paths.h"
#include "platform/process_table.h"
#include "supervisor/tunnel_processes.h"
#include "supervisor/ziti_supervisor.h"
#include "test_support.h"
#include "testkit/fake_tunnel.h"

namespace corvane::helper {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Supervisor : public testing::TunnelMachine {
 protected:
  void TearDown() override {
    if (supervisor_) (void)run(supervisor_->stop_tunnel_locked());
    TunnelMachine::TearDown();
  }

  void make(SupervisorTimings timings = {}, std::function<Status(std::uint32_t)> terminate = {}) {
    SupervisorDependencies deps{.runtime = {io_.get_executor(), &pool_},
                                .dns_policy = dns_,
                                .dns = dns_,
                                .observers = std::make_shared<testing::OutputDrainingObservers>(),
                                .timings = timings,
                                .terminate_tracked = std::move(terminate)};
    supervisor_ = ZitiSupervisor::create(std::move(deps));
  }

  Result<SupervisorStatus> start(const TunnelStartRequest& r) {
    auto task = [](std::shared_ptr<ZitiSupervisor> s,
                   TunnelStartRequest r) -> boost::asio::awaitable<Result<SupervisorStatus>> {
      auto lifecycle = co_await s->lifecycle_lock().lock();
      Result<SupervisorStatus> started = co_await s->start_tunnel(r);
      co_return started;
    };
    return run(task(supervisor_, r));
  }

  SupervisorStatus status() { return run(supervisor_->collect_supervisor_status()); }

  // The fake records its run just after it starts; waits (bounded) until `count` runs show.
  std::vector<testkit::FakeTunnelRun> runs(std::size_t count) const {
    auto recorded = tunnel_->runs().value();
    for (int i = 0; i < 400 && recorded.size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      recorded = tunnel_->runs().value();
    }
    return recorded;
  }

  static bool process_gone(std::uint32_t pid) { return !is_managed_tunnel_process_alive(pid); }

  std::shared_ptr<testing::RecordingDns> dns_ = std::make_shared<testing::RecordingDns>();
  std::shared_ptr<ZitiSupervisor> supervisor_;
};

TEST_F(Supervisor, FreshSupervisorReportsNothingAndItsStopChangesNothing) {
  make();
  const SupervisorStatus fresh = status();
  EXPECT_EQ(fresh, SupervisorStatus{});
  EXPECT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  EXPECT_EQ(supervisor_->state().lifecycle_generation, 0u);
  EXPECT_TRUE(dns_->nrpt_removals.empty());
}

TEST_F(Supervisor, StartLaunchesTheManagedCommandLineWithoutProxyVariables) {
  for (const char* proxy :
       {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"})
    env_.set(proxy, "http://proxy.invalid:3128");
  env_.set("CORVANE_KEEP_ME", "1");
  make();
  auto reply = start(request());
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_TRUE(reply->running);
  EXPECT_TRUE(reply->lifecycle_busy);
  EXPECT_FALSE(reply->fully_ready);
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
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"run", "--identity", identity_, "--dns-ip-range", "100.64.10.1/24"}));
  for (const char* proxy :
       {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy", "ALL_PROXY", "all_proxy"})
    EXPECT_EQ(runs[0].env.count(proxy), 0u) << proxy;
  EXPECT_EQ(runs[0].env.at("CORVANE_KEEP_ME"), "1");

  ASSERT_EQ(dns_->applied.size(), 1u);
  EXPECT_EQ(dns_->applied[0].second, (ResolverMap{{"zuro.corvane.internal", "100.64.10.2"}}));
  ASSERT_EQ(dns_->verifiers.size(), 1u);
  EXPECT_EQ(dns_->verifiers[0].dns_server, "100.64.10.2");
  EXPECT_EQ(dns_->verifiers[0].pid, reply->pid);
  EXPECT_EQ(log_count("ziti supervisor started"), 1u);
  EXPECT_TRUE(status().running);
}

TEST_F(Supervisor, IdenticalStartReusesTheProcessAndAChangedIdentityRestartsIt) {
  make();
  auto first = start(request()).value();
  auto second = start(request());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->pid, first.pid);
  // Waits for the first run's record: a process ended by the restart before it wrote it would
  // never show.
  EXPECT_EQ(runs(1).size(), 1u);

  // Same identity file rewritten with other content: stop, then a fresh launch.
  ASSERT_TRUE(platform::write_file(identity_, "{\"id\":2}"));
  auto third = start(request());
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_NE(third->pid, first.pid);
  EXPECT_TRUE(process_gone(*first.pid));
  EXPECT_EQ(runs(2).size(), 2u);
  EXPECT_EQ(log_count("Identity re-enrolled (content changed): " + identity_), 1u);

  // Another identity file restarts it too; warmup hosts alone do not.
  TunnelStartRequest warm = request();
  warm.warmup_hosts = std::vector<std::string>{"api.example"};
  EXPECT_EQ(start(warm).value().pid, third->pid);
  const std::string other = (fs::path(identity_).parent_path() / "ziti-identity.dpapi").string();
  ASSERT_TRUE(platform::write_file(other, "{}"));
  TunnelStartRequest changed = request();
  changed.identity_path = other;
  auto fourth = start(changed).value();
  EXPECT_NE(fourth.pid, third->pid);
  EXPECT_EQ(runs(3).back().args[2], other);
}

TEST_F(Supervisor, IdentityDigestCoversFilesUpToTheLimitOnly) {
  const std::string at_limit(kIdentityHashLimit, 'a');
  ASSERT_TRUE(platform::write_file(identity_, at_limit));
  EXPECT_EQ(identity_file_digest(identity_), sha256(at_limit));
  ASSERT_TRUE(platform::write_file(identity_, at_limit + "a"));
  EXPECT_EQ(identity_file_digest(identity_), std::nullopt);
}

TEST_F(Supervisor, StopEndsTheTrackedProcessAndRemovesNameResolution) {
  make();
  auto started = start(request()).value();
  const auto before = Clock::now();
  ASSERT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(3000));
  EXPECT_TRUE(process_gone(*started.pid));
  EXPECT_EQ(log_count("zet did not exit within 1.5s"), 0u);

  const SupervisorStatus stopped = status();
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.pid.has_value());
  EXPECT_TRUE(stopped.process_cleanup_confirmed);
  EXPECT_EQ(stopped.resolver_count, 0u);
  EXPECT_FALSE(stopped.network_enabled);
  ASSERT_EQ(dns_->nrpt_removals.size(), 1u);
  EXPECT_EQ(dns_->nrpt_removals[0].second, std::vector<std::string>{".zuro.corvane.internal"});
  ASSERT_FALSE(dns_->persisted.empty());
  EXPECT_TRUE(dns_->persisted.back().empty());
}

TEST_F(Supervisor, ATunnelThatIgnoresTheFirstTerminationGetsTheSecond) {
  // A hard kill cannot be ignored on this platform; the first request is swallowed instead, as a
  // process stuck in a driver call would not end on it.
  std::vector<std::uint32_t> terminations;
  SupervisorTimings timings;
  timings.exit_wait = std::chrono::milliseconds(300);
  auto terminate = [&terminations](std::uint32_t pid) -> Status {
    terminations.push_back(pid);
    if (terminations.size() == 1) return {};
    return terminate_owned_tunnel_process(pid);
  };
  ASSERT_TRUE(tunnel_->script({.ignore_termination = true}));
  make(timings, terminate);
  auto started = start(request()).value();
  ASSERT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  EXPECT_EQ(terminations, (std::vector<std::uint32_t>{*started.pid, *started.pid}));
  EXPECT_EQ(log_count("zet did not exit within 1.5s, sending SIGKILL pid=" + std::to_string(*started.pid)),
            1u);
  EXPECT_TRUE(process_gone(*started.pid));
  EXPECT_TRUE(status().process_cleanup_confirmed);
}

TEST_F(Supervisor, StartFailuresAndNameResolutionFailures) {
  make();
  {
    const std::string missing = (fs::path(identity_).parent_path() / "ziti-identity.dpapi").string();
    TunnelStartRequest r = request();
    r.identity_path = missing;
    auto reply = start(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "ziti identity not found at " + missing);
    EXPECT_EQ(status().last_error, reply.error().message());
  }
  {
    // A link in place of the identity file is not the file that was accepted: the start is
    // refused and nothing runs.
    const std::string link = (fs::path(identity_).parent_path() / "ziti-identity.dpapi").string();
    fs::create_symlink(identity_, link);
    TunnelStartRequest r = request();
    r.identity_path = link;
    auto reply = start(r);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().message(), "refusing to use an unmanaged identity path");
    EXPECT_TRUE(tunnel_->runs().value().empty());
  }
  {
    // Missing, then a link in its place to the very program: neither is the managed program.
    const fs::path program = managed_tunnel_program_path();
    const fs::path elsewhere = program.parent_path() / "elsewhere.exe";
    fs::rename(program, elsewhere);
    for (bool as_link : {false, true}) {
      if (as_link) fs::create_symlink(elsewhere, program);
      auto reply = start(request());
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error().message(), "ziti-edge-tunnel binary not found at " + program.string());
    }
    EXPECT_TRUE(tunnel_->runs().value().empty());
    fs::remove(program);
    fs::remove(elsewhere);
    tunnel_.emplace(testkit::FakeTunnel::install(managed_bin_dir()).value());
  }
  {
    TunnelStartRequest r = request();
    r.dns_ip_range = "100.64.10.255/24";
    auto reply = start(r);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_FALSE(reply->last_error.has_value());
    EXPECT_FALSE(reply->network_enabled);
    EXPECT_EQ(status().last_error, "could not derive DNS server IP from range 100.64.10.255/24");
    EXPECT_TRUE(dns_->verifiers.empty());
    EXPECT_EQ(runs(1).back().args.back(), "100.64.10.255/24");
  }
  {
    dns_->apply_failure = "refusing Windows DNS mutation without durable recovery state: disk full";
    auto reply = start(request());  // another range: restart
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->network_enabled);
    EXPECT_EQ(status().last_error,
              "Windows DNS integration failed: refusing Windows DNS mutation without durable recovery state: "
              "disk full");
    EXPECT_EQ(status().resolver_count, 1u);
  }
  {
    dns_->nrpt_failure = "failed to delete NRPT rule(s): denied";
    Status stopped = run(supervisor_->stop_tunnel_locked());
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message(),
              "Ziti stopped but platform cleanup failed: remove Windows resolvers: remove NRPT rules: failed "
              "to delete "
              "NRPT rule(s): denied");
    EXPECT_EQ(status().resolver_count, 1u);
    EXPECT_EQ(dns_->persisted.back(), (ResolverMap{{"zuro.corvane.internal", "100.64.10.2"}}));
    dns_->nrpt_failure.reset();
  }
}

TEST_F(Supervisor, BusyPreflightGateFailsTheStart) {
  SupervisorTimings timings;
  timings.preflight_gate_wait = std::chrono::milliseconds(50);
  make(timings);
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
  auto other = testkit::FakeTunnel::install(elsewhere).value();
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
  for (int i = 0; i < 400 && other.runs().value().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(other.runs().value().size(), 1u);
  ASSERT_EQ(list_owned_tunnel_processes().value(),
            std::vector<std::uint32_t>{static_cast<std::uint32_t>(stray.pid())});
  auto reply = start(request()).value();
  EXPECT_TRUE(stray.wait_for(std::chrono::milliseconds(2000)).value().has_value());
  EXPECT_FALSE(foreign.try_wait().value().has_value());
  EXPECT_EQ(list_owned_tunnel_processes().value(), std::vector<std::uint32_t>{*reply.pid});
}

}  // namespace
}  // namespace corvane::helper
