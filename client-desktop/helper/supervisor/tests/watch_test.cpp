// Watching a running tunnel, against the fake tunnel program: readiness from the event pipe and
// from output and log lines, the status snapshot's samples, the log tailer across rotation and
// truncation, the watchdog's restarts, the health monitor and an impostor event pipe.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/rfc3339.h"
#include "helper_contracts/helper_paths.h"
#include "platform/named_pipe.h"
#include "platform/process_table.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "supervisor/log_tailer.h"
#include "supervisor/native_status.h"
#include "supervisor/readiness.h"
#include "supervisor/tunnel_identity_copy.h"
#include "supervisor/ziti_supervisor.h"
#include "test_support.h"
#include "testkit/fake_tunnel.h"

namespace corvane::helper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kReadyStatus =
    R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true,"Services":[)"
    R"({"Name":"web","Addresses":[{"IsHost":true,"HostName":"web.corp.internal"}]}]}]}})";

// The DNS double whose verifier confirms system name resolution at once when told to.
class VerifyingDns final : public DnsPolicy, public TunnelDnsOperations {
 public:
  std::vector<std::string> default_dns_resolver_domains() const override {
    return inner.default_dns_resolver_domains();
  }
  ResolverMap build_resolver_plan(const ResolverMap& installed, const std::vector<std::string>& domains,
                                  std::string_view range) const override {
    return inner.build_resolver_plan(installed, domains, range);
  }
  std::optional<std::string> tunnel_ip_from_resolver_state(const ResolverMap& resolvers) const override {
    return inner.tunnel_ip_from_resolver_state(resolvers);
  }
  void persist_resolver_state(const ResolverMap& resolvers) override {
    inner.persist_resolver_state(resolvers);
  }
  Status load_resolver_recovery_state() override { return {}; }
  Status apply_windows_resolvers(const ResolverMap& previous, const ResolverMap& desired) override {
    return inner.apply_windows_resolvers(previous, desired);
  }
  Status remove_native_nrpt_rules(const std::vector<std::string>& prefixes,
                                  const std::vector<std::string>& namespaces) override {
    return inner.remove_native_nrpt_rules(prefixes, namespaces);
  }
  void flush_resolver_cache() override { flushes.fetch_add(1); }
  void spawn_dns_verifier(std::shared_ptr<ZitiSupervisor> supervisor, DnsVerifierStart start) override {
    verifiers.fetch_add(1);
    if (!verify) return;
    auto task = [](std::shared_ptr<ZitiSupervisor> s, DnsVerifierStart start) -> asio::awaitable<void> {
      auto guard = co_await s->state_lock().lock();
      SupervisorState& state = s->state();
      if (state.dns_verification_generation != start.verification_generation) co_return;
      state.dns_ready_flushed = true;
      state.dns_verification_completed = true;
      state.last_dns_verification =
          static_cast<UnixSeconds>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
      state.dns_verification_in_flight = false;
    };
    asio::co_spawn(supervisor->dependencies().runtime.io, task(supervisor, start), asio::detached);
  }

  testing::RecordingDns inner;
  bool verify = false;
  std::atomic<int> flushes{0};
  std::atomic<int> verifiers{0};
};

class Watch : public testing::TunnelMachine {
 protected:
  void SetUp() override {
    TunnelMachine::SetUp();
    timings_.event_connect_window = 2s;
    timings_.event_connect_retry = 50ms;
    timings_.native_probe_limit = 500ms;
    timings_.native_probe_retry = 50ms;
    timings_.log_discovery_retry = 50ms;
    timings_.log_cycle_pause = 50ms;
    timings_.log_idle_recheck = 1s;  // how soon a tailer whose process is gone notices
    timings_.backoff_per_mille = 1;  // 1 to 37 ms
    timings_.health_pause = 200ms;
    timings_.stable_reset = 1s;
    timings_.failure_dead = 1s;
    timings_.failure_after_healthy = 1s;
    timings_.failure_never_healthy = 2s;
    timings_.restart_pause = 20ms;
  }
  void TearDown() override {
    if (supervisor_) (void)run(supervisor_->stop_tunnel_locked());
    run_for(300ms);
    TunnelMachine::TearDown();
  }

  void make() {
    SupervisorDependencies deps{.runtime = {io_.get_executor(), &pool_},
                                .dns_policy = dns_,
                                .dns = dns_,
                                .observers = tunnel_observers(),
                                .timings = testing::patient_supervisor_timings(),
                                .watch = timings_,
                                .probe_dns_server = [](std::string_view) { return true; },
                                .terminate_tracked = {}};
    supervisor_ = ZitiSupervisor::create(std::move(deps));
  }

  Result<SupervisorStatus> start() {
    auto task = [](std::shared_ptr<ZitiSupervisor> s,
                   TunnelStartRequest r) -> asio::awaitable<Result<SupervisorStatus>> {
      auto lifecycle = co_await s->lifecycle_lock().lock();
      Result<SupervisorStatus> started = co_await s->start_tunnel(r);
      co_return started;
    };
    return run(task(supervisor_, request()));
  }

  SupervisorStatus status() { return run(supervisor_->collect_supervisor_status()); }

  // Runs the runtime until `done` holds (checked between handlers) or `limit` passes.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = platform::testing::kEventWait) {
    const auto deadline = Clock::now() + limit;
    io_.restart();
    while (!done() && Clock::now() < deadline) io_.run_one_for(10ms);
    return done();
  }
  void run_for(std::chrono::milliseconds duration) {
    run_until([] { return false; }, duration);
  }
  // Polls the status every `interval` until `done` holds for a snapshot.
  std::optional<SupervisorStatus> poll_status(const std::function<bool(const SupervisorStatus&)>& done,
                                              std::chrono::milliseconds limit = platform::testing::kEventWait,
                                              std::chrono::milliseconds interval = 50ms) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      SupervisorStatus now = status();
      if (done(now)) return now;
      run_for(interval);
    }
    return std::nullopt;
  }
  void record_line(ObserverIdentity observer, std::string line) {
    auto task = [](std::shared_ptr<ZitiSupervisor> s, ObserverIdentity o,
                   std::string l) -> asio::awaitable<bool> {
      co_await record_tunnel_output_line(s, o, std::move(l));
      co_return true;
    };
    (void)run(task(supervisor_, observer, std::move(line)));
  }
  std::size_t run_count() const { return tunnel_->runs().value().size(); }

  WatchTimings timings_;
  std::shared_ptr<VerifyingDns> dns_ = std::make_shared<VerifyingDns>();
  std::shared_ptr<ZitiSupervisor> supervisor_;
};

TEST_F(Watch, ReadinessComesFromTheEventPipeAndFromOutputLines) {
  testkit::FakeTunnelScript script;
  script.event_status = kReadyStatus;
  script.events = {
      R"({"Op":"bulkservice","AddedServices":[{"Name":"db","Addresses":[{"IsHost":true,"HostName":"db.corp.internal"}]}]})"};
  script.stdout_lines = {"INFO starting intercepting for service[files]",
                         R"(INFO msg="{\"addresses\":[ \"share.corp.internal.\" ,\"bad_name\"]}")"};
  for (int i = 0; i < 45; ++i) script.stderr_lines.push_back("noise " + std::to_string(i));
  ASSERT_TRUE(tunnel_->script(script));
  dns_->verify = true;
  make();
  auto reply = start();
  ASSERT_TRUE(reply.ok()) << reply.error().message();

  auto ready = poll_status([](const SupervisorStatus& s) {
    return s.services_count == 3 && s.fully_ready && s.dns_healthy.has_value();
  });
  ASSERT_TRUE(ready.has_value()) << log_text();
  EXPECT_TRUE(ready->router_connected);
  EXPECT_EQ(ready->data_plane_healthy, true);
  EXPECT_EQ(ready->dns_healthy, true);
  ASSERT_EQ(ready->stdout_tail.size(), 40u);
  {
    auto guard = run(supervisor_->state_lock().lock());
    EXPECT_EQ(supervisor_->state().intercepted_services, (std::set<std::string>{"db", "files", "web"}));
    EXPECT_EQ(supervisor_->state().intercepted_hostnames,
              (std::set<std::string>{"db.corp.internal", "share.corp.internal.", "web.corp.internal"}));
    EXPECT_TRUE(supervisor_->state().healthy_once);
  }
  EXPECT_EQ(dns_->flushes.load(), 1);
  EXPECT_EQ(log_count("subscribed to ZET event pipe"), 1u);

  // A router-disconnected line makes it not ready; a later connected line flushes again.
  const ObserverIdentity observer{supervisor_->state().pid, supervisor_->state().lifecycle_generation};
  record_line(observer, "edge router disconnected");
  EXPECT_FALSE(supervisor_->state().router_connected);
  record_line(observer, "edge router connected");
  EXPECT_EQ(dns_->flushes.load(), 2);
  // Lines of an earlier process change nothing.
  record_line({observer.pid, observer.lifecycle_generation - 1}, "x router disconnected");
  EXPECT_TRUE(supervisor_->state().router_connected);
}

TEST_F(Watch, AnImpostorEventPipeIsIgnored) {
  CORVANE_SKIP_UNDER_WINE(
      "wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE: the tunnel's own instances would serve beside the "
      "impostor's");
  // Another process serves the event pipe before the tunnel starts, claiming readiness; it made the
  // name's first instance, so the tunnel cannot add instances of its own (on Windows any process
  // may otherwise add instances to a name).
  // The next instance is made before a client is served, so the name is never free, and two
  // instances listen, so that a client never finds them all busy while one is being served (its
  // last refusal, the one logged, must name the impostor).
  auto serve = [](platform::PipeServerInstance instance, std::string line) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto stream = co_await instance.wait_for_client();
      if (!stream) co_return;
      auto next = platform::PipeServerInstance::create(executor, testkit::kFakeTunnelEventPipe, {});
      if (!next) co_return;
      instance = std::move(*next);
      (void)co_await stream->write_all(line + "\n");
    }
  };
  auto first = platform::PipeServerInstance::create(io_.get_executor(), testkit::kFakeTunnelEventPipe,
                                                    platform::PipeInstanceOptions{.first_instance = true});
  ASSERT_TRUE(first.ok());
  auto second = platform::PipeServerInstance::create(io_.get_executor(), testkit::kFakeTunnelEventPipe, {});
  ASSERT_TRUE(second.ok());
  asio::co_spawn(io_, serve(std::move(*first), kReadyStatus), asio::detached);
  asio::co_spawn(io_, serve(std::move(*second), kReadyStatus), asio::detached);
  timings_.failure_never_healthy = 60s;
  testkit::FakeTunnelScript script;
  script.event_status = kReadyStatus;
  ASSERT_TRUE(tunnel_->script(script));
  make();
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(run_until([&] { return log_count("ZET event pipe never became available") == 1; }))
      << log_text();
  EXPECT_NE(log_text().find("which is not the tunnel program"), std::string::npos) << log_text();
  const SupervisorStatus now = status();
  EXPECT_FALSE(now.router_connected);
  EXPECT_EQ(now.services_count, 0u);
  run_for(800ms);
  EXPECT_EQ(status().data_plane_healthy, false) << log_text();
  EXPECT_EQ(supervisor_->event_subscriber_count.load(), 0u);
}

TEST_F(Watch, LogTailerFollowsRotationAndTruncation) {
  make();
  const fs::path bin = root_.path() / "tailer" / "ziti-edge-tunnel.exe";
  const fs::path logs = bin.parent_path() / "logs" / "service";
  ASSERT_TRUE(platform::create_dir_all(logs));
  auto stamp = [](std::chrono::seconds offset) {
    return "[" +
           format_rfc3339(std::chrono::system_clock::now() + offset, Rfc3339Fraction::kMillis,
                          Rfc3339Zone::kZ) +
           "] ";
  };
  // The duplicate is the same text: two stamps taken apart may fall in different milliseconds.
  const std::string fresh = stamp(0s) + "fresh line\n";
  ASSERT_TRUE(platform::write_file(logs / "ziti-tunneler.log",
                                   stamp(-10s) + "old line\n" + fresh + fresh + "no stamp\n"));
  supervisor_->state().pid = 4242;
  supervisor_->state().lifecycle_generation = 7;
  supervisor_->state().observer_generation = 7;
  supervisor_->state().observed_lifecycle = 7;
  const ObserverIdentity observer{4242, 7};
  spawn_tunneler_log_tailer(supervisor_, bin.string(), observer);
  auto tail_has = [&](std::string_view text) {
    const auto& tail = supervisor_->state().stdout_tail;
    return std::count_if(tail.begin(), tail.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(run_until([&] { return tail_has("fresh line") >= 1; }));

  // Catch-up ends with readiness; appended lines then all arrive, duplicates included. No wait
  // is needed: the tailer is inside the catch-up step that handed the line on, or past it, and
  // either that step's end or the next cycle's start sees the readiness before anything is read.
  supervisor_->state().router_connected = true;
  supervisor_->state().intercepted_services = {"web"};
  ASSERT_TRUE(platform::append_file(logs / "ziti-tunneler.log", "appended\nappended\npart"));
  ASSERT_TRUE(run_until([&] { return tail_has("appended") == 2; })) << log_text();
  // The catch-up step has ended: the duplicate was dropped, the stale and unstamped lines too.
  EXPECT_EQ(tail_has("fresh line"), 1);
  EXPECT_EQ(tail_has("old line"), 0);
  EXPECT_EQ(tail_has("no stamp"), 0);
  ASSERT_TRUE(platform::append_file(logs / "ziti-tunneler.log", "ial line\n"));
  ASSERT_TRUE(run_until([&] { return tail_has("partial line") == 1; }));

  // Truncated and rewritten: read again from the start.
  ASSERT_TRUE(platform::write_file(logs / "ziti-tunneler.log", "after truncation\n"));
  ASSERT_TRUE(run_until([&] { return tail_has("after truncation") == 1; }));

  // A rotated file with a greater name takes over.
  ASSERT_TRUE(platform::write_file(logs / "ziti-tunneler.log.1", stamp(0s) + "rotated line\n"));
  ASSERT_TRUE(run_until([&] { return tail_has("rotated line") == 1; }));
  EXPECT_EQ(log_count("zet log rotated; switching tailer"), 1u);

  // Another process tracked: the tailer ends.
  supervisor_->state().lifecycle_generation = 8;
  ASSERT_TRUE(run_until([&] { return supervisor_->log_tailer_count.load() == 0; }));
}

TEST_F(Watch, AnExitedTunnelIsRestartedAndAMissingIdentityEndsRestarts) {
  testkit::FakeTunnelScript script;
  script.exit_code = 3;
  script.exit_after = 300ms;
  ASSERT_TRUE(tunnel_->script(script));
  make();
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(run_until([&] { return run_count() >= 3; })) << log_text();
  EXPECT_GE(log_count("zet exited: exit code: 3"), 2u);
  EXPECT_GE(log_count("respawning zet after backoff"), 2u);
  EXPECT_GE(supervisor_->state().restarts, 2u);

  ASSERT_TRUE(platform::remove_file(identity_));
  // Restarts end once the start request is dropped (a stop under way already clears
  // `desired_running`, before the failed start is recorded).
  ASSERT_TRUE(run_until([&] { return !supervisor_->state().start_request.has_value(); })) << log_text();
  EXPECT_FALSE(supervisor_->state().desired_running);
  const std::size_t runs = run_count();
  run_for(1s);
  EXPECT_EQ(run_count(), runs);
  EXPECT_EQ(
      log_count("ZET identity is unavailable; cancelling automatic respawn until the next explicit start"),
      1u);
  EXPECT_FALSE(supervisor_->state().start_request.has_value());
  EXPECT_EQ(supervisor_->state().last_error, "ziti identity not found at " + identity_);
  // Each ended process took its identity copy with it.
  EXPECT_TRUE(platform::list_directory(tunnel_identity_dir()).value().empty());
}

TEST_F(Watch, AResumedTunnelIsWatchedAgain) {
  timings_.health_pause = 60s;  // only the watchdog can notice the crash here
  make();
  auto started = start();
  ASSERT_TRUE(started.ok()) << started.error().message();
  const std::uint32_t pid = *started->pid;
  // The fake notes its run once it is up; killed before that, its run would not count below.
  ASSERT_TRUE(run_until([&] { return run_count() >= 1; })) << log_text();

  (void)run(supervisor_->begin_pause());
  auto resumed = start();
  ASSERT_TRUE(resumed.ok()) << resumed.error().message();
  ASSERT_EQ(resumed->pid, pid);  // the running process was resumed, not replaced

  auto process = platform::ProcessHandle::open(pid);
  ASSERT_TRUE(process.ok());
  ASSERT_TRUE(process->terminate().ok());
  ASSERT_TRUE(run_until([&] { return log_count("zet exited: ") >= 1; })) << log_text();
  ASSERT_TRUE(run_until([&] { return run_count() >= 2; })) << log_text();
  EXPECT_EQ(supervisor_->state().restarts, 1u);
}

TEST_F(Watch, ARestartRefusesAnIdentityFolderRepointedToAnotherUser) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  // Bob's identity, and alice's tunnel that exits soon after every start.
  const fs::path bobs_folder = root_.path() / "Users" / "bob" / "AppData" / "Roaming" / "ai.corvane.vpn";
  ASSERT_TRUE(platform::create_dir_all(bobs_folder));
  ASSERT_TRUE(platform::write_file(bobs_folder / "ziti-identity.json", "{\"id\":\"bob\"}"));
  testkit::FakeTunnelScript script;
  script.exit_code = 3;
  script.exit_after = 200ms;
  ASSERT_TRUE(tunnel_->script(script));
  timings_.health_pause = 60s;
  make();
  ASSERT_TRUE(start().ok());

  // Alice re-points her identity folder at bob's before the watchdog restarts the tunnel.
  const fs::path alices_folder = fs::path(identity_).parent_path();
  ASSERT_TRUE(platform::rename_file(alices_folder, alices_folder.parent_path() / "moved"));
  ASSERT_TRUE(platform::testing::make_symlink(bobs_folder, alices_folder).ok());

  // The refusal stops the tunnel first (which clears `desired_running` at once) and drops the start
  // request when that stop is done.
  ASSERT_TRUE(run_until([&] { return !supervisor_->state().start_request.has_value(); })) << log_text();
  run_for(300ms);
  EXPECT_EQ(supervisor_->state().last_error, "refusing to use an unmanaged identity path");
  EXPECT_FALSE(supervisor_->state().desired_running);
  EXPECT_EQ(log_count("refusing to launch the tunnel: the identity path no longer resolves"), 1u);
  // The one run is alice's first start; bob's identity was never handed to a tunnel.
  EXPECT_EQ(run_count(), 1u);
  EXPECT_FALSE(status().running);
}

TEST_F(Watch, AStopDuringTheBackoffCancelsTheRespawn) {
  timings_.backoff_per_mille = 1000;  // 1 to 1.25 s
  testkit::FakeTunnelScript script;
  script.exit_code = 0;
  script.exit_after = 100ms;
  ASSERT_TRUE(tunnel_->script(script));
  make();
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(run_until([&] { return log_count("respawning zet after backoff") == 1; })) << log_text();
  EXPECT_EQ(log_count("zet exited cleanly"), 1u);
  ASSERT_TRUE(run(supervisor_->stop_tunnel_locked()).ok());
  ASSERT_TRUE(run_until([&] { return log_count("watchdog respawn cancelled by a newer lifecycle") == 1; }));
  EXPECT_EQ(run_count(), 1u);
}

TEST_F(Watch, AnUnhealthyTunnelIsRestartedEvenWhileAClientPollsStatus) {
  // Runs, but never reports a usable identity: the native session stays unhealthy.
  make();
  auto first = start();
  ASSERT_TRUE(first.ok());
  // The client polls faster than the failure window; the restart still comes.
  auto restarted = poll_status([&](const SupervisorStatus& s) { return s.pid && s.pid != first->pid; },
                               platform::testing::kEventWait, 200ms);
  ASSERT_TRUE(restarted.has_value()) << log_text();
  EXPECT_EQ(log_count("health monitor restarting ZET after sustained network failure"), 1u);
  EXPECT_GE(restarted->restarts, 1u);
}

TEST_F(Watch, StableHealthResetsTheRestartBackoff) {
  testkit::FakeTunnelScript script;
  script.event_status = kReadyStatus;
  ASSERT_TRUE(tunnel_->script(script));
  dns_->verify = true;
  make();
  ASSERT_TRUE(start().ok());
  supervisor_->state().restarts = 3;
  ASSERT_TRUE(run_until([&] { return supervisor_->state().restarts == 0; })) << log_text();
  EXPECT_EQ(log_count("tunnel stable; resetting restart backoff"), 1u);
  EXPECT_NE(log_text().find("previous_restarts=3"), std::string::npos);
  EXPECT_GE(dns_->verifiers.load(), 1);
}

TEST_F(Watch, ASnapshotOfAnInactiveTunnelLeavesTheFailureWindowAlone) {
  make();
  supervisor_->state().failing_since = 1234;
  supervisor_->state().data_plane_healthy = true;
  supervisor_->state().data_plane_successes = 1;
  supervisor_->state().dns_healthy = true;
  const SupervisorStatus now = status();
  EXPECT_FALSE(now.running);
  EXPECT_FALSE(now.data_plane_healthy.has_value());
  EXPECT_FALSE(now.dns_healthy.has_value());
  EXPECT_EQ(now.data_plane_successes, 0u);
  EXPECT_EQ(supervisor_->state().failing_since, 1234u);
}

TEST_F(Watch, ANativeSampleIsStoredOnlyForTheTunnelItWasTakenFor) {
  // This process serves the pipe and is the tracked process, so the probe gets its answer; each
  // case moves the state on while the probe waits for it.
  const auto self = static_cast<std::uint32_t>(platform::current_process_id());
  constexpr Generation kLifecycle = 7;
  struct Case {
    std::string moved;
    std::function<void(SupervisorState&)> move;
  };
  const std::vector<Case> cases = {
      {"nothing", [](SupervisorState&) {}},
      {"pid", [self](SupervisorState& s) { s.pid = self + 1; }},
      {"lifecycle generation", [](SupervisorState& s) { s.lifecycle_generation = kLifecycle + 1; }},
      {"desired state", [](SupervisorState& s) { s.desired_running = false; }},
      {"network conditions", [](SupervisorState& s) { s.network_enabled = false; }},
  };
  timings_.native_probe_limit = platform::testing::kEventWait;
  make();
  auto serve = [](std::shared_ptr<ZitiSupervisor> s, platform::PipeServerInstance instance,
                  std::function<void(SupervisorState&)> move, bool* answered) -> asio::awaitable<void> {
    auto stream = co_await instance.wait_for_client();
    if (!stream) co_return;
    {
      auto guard = co_await s->state_lock().lock();
      move(s->state());
    }
    *answered = (co_await stream->write_all(std::string(kReadyStatus) + "\n")).ok();
    stream->close();
  };
  auto sample = [](std::shared_ptr<ZitiSupervisor> s, std::optional<std::uint32_t> pid,
                   Generation generation) -> asio::awaitable<bool> {
    co_await run_native_status_sample(s, pid, kLifecycle, generation);
    co_return true;
  };
  SupervisorState& state = supervisor_->state();
  for (const auto& c : cases) {
    auto instance =
        platform::PipeServerInstance::create(io_.get_executor(), testkit::kFakeTunnelEventPipe, {});
    ASSERT_TRUE(instance.ok());
    state.pid = self;
    state.lifecycle_generation = kLifecycle;
    state.desired_running = true;
    state.network_enabled = true;
    state.data_plane_healthy.reset();
    state.data_plane_successes = 0;
    state.last_native_sample = 0;
    state.failing_since = 1234;
    state.native_sample_generation = next_generation(state.native_sample_generation);
    state.native_sample_in_flight = true;
    bool answered = false;
    asio::co_spawn(io_, serve(supervisor_, std::move(*instance), c.move, &answered), asio::detached);
    (void)run(sample(supervisor_, self, state.native_sample_generation));

    EXPECT_TRUE(answered) << c.moved;
    EXPECT_FALSE(state.native_sample_in_flight) << c.moved;
    if (c.moved == "nothing") {
      EXPECT_EQ(state.data_plane_healthy, true);
      EXPECT_EQ(state.data_plane_successes, 1u);
      EXPECT_NE(state.last_native_sample, 0u);
      EXPECT_FALSE(state.failing_since.has_value());
    } else {
      EXPECT_FALSE(state.data_plane_healthy.has_value()) << c.moved;
      EXPECT_EQ(state.data_plane_successes, 0u) << c.moved;
      EXPECT_EQ(state.last_native_sample, 0u) << c.moved;
      EXPECT_EQ(state.failing_since, 1234u) << c.moved;
    }
    // This process must never be the tunnel the tear-down stops.
    state.pid.reset();
    state.desired_running = false;
    state.network_enabled = false;
    run_for(50ms);
  }
}

TEST_F(Watch, NativeStatusProbeOutcomes) {
  // This process serves the pipe and is the tracked process, so the server check lets it through.
  const auto self = static_cast<std::uint32_t>(platform::current_process_id());
  struct Case {
    std::optional<std::string> first;  // nothing: close at once
    std::string failure;               // empty: success
  };
  const std::vector<Case> cases = {
      {kReadyStatus, ""},
      {R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true}]}})", ""},
      {std::nullopt, "native status pipe closed without a snapshot"},
      {R"({"Op":"controller","Action":"connected"})", "no active loaded Ziti identity in native status"},
      {R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true,"NeedsExtAuth":true}]}})",
       "no active loaded Ziti identity in native status"},
      {"{} trailing", "parse native status: "},
  };
  // An answered probe ends with its answer; only a probe that is never answered meets the limit.
  auto probe = [&](std::optional<std::uint32_t> tracked, bool answered) {
    WatchTimings timings = timings_;
    if (answered) timings.native_probe_limit = platform::testing::kEventWait;
    auto task = [](std::optional<std::uint32_t> t,
                   WatchTimings timings) -> asio::awaitable<NativeProbeOutcome> {
      co_return co_await probe_native_status(t, timings);
    };
    return run(task(tracked, timings));
  };
  for (const auto& c : cases) {
    auto instance =
        platform::PipeServerInstance::create(io_.get_executor(), testkit::kFakeTunnelEventPipe, {});
    ASSERT_TRUE(instance.ok());
    auto serve = [](platform::PipeServerInstance instance,
                    std::optional<std::string> first) -> asio::awaitable<void> {
      auto stream = co_await instance.wait_for_client();
      if (!stream) co_return;
      if (first) (void)co_await stream->write_all(*first + "\n");
      stream->close();
    };
    asio::co_spawn(io_, serve(std::move(*instance), c.first), asio::detached);
    const NativeProbeOutcome outcome = probe(self, true);
    if (c.failure.empty()) {
      EXPECT_EQ(outcome.successes, 1u) << c.first.value_or("<close>");
      EXPECT_TRUE(outcome.failures.empty());
    } else {
      EXPECT_EQ(outcome.successes, 0u) << c.first.value_or("<close>");
      ASSERT_EQ(outcome.failures.size(), 1u);
      EXPECT_TRUE(outcome.failures[0].starts_with(c.failure)) << outcome.failures[0];
    }
    run_for(50ms);
  }
  // No pipe at all, or one served by a process that is neither tracked nor the tunnel program.
  NativeProbeOutcome missing = probe(self, false);
  EXPECT_EQ(missing.failures, (std::vector<std::string>{"native status probe timed out after 500ms"}));
  auto instance = platform::PipeServerInstance::create(io_.get_executor(), testkit::kFakeTunnelEventPipe, {});
  ASSERT_TRUE(instance.ok());
  auto hold = [](platform::PipeServerInstance instance) -> asio::awaitable<void> {
    auto stream = co_await instance.wait_for_client();
    if (stream) (void)co_await stream->write_all(std::string(kReadyStatus) + "\n");
  };
  asio::co_spawn(io_, hold(std::move(*instance)), asio::detached);
  NativeProbeOutcome foreign = probe(self + 1, false);
  EXPECT_EQ(foreign.successes, 0u);
  EXPECT_EQ(foreign.failures, (std::vector<std::string>{"native status probe timed out after 500ms"}));
}

}  // namespace
}  // namespace corvane::helper
