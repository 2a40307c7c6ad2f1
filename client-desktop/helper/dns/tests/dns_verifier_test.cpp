/*
 * Runs the DNS verifier against a fake supervisor and fake services, then checks what the run
 * leaves behind: host state, recorded repairs, flushes and log lines. A test may queue probe
 * results in outcomes, spawns the run on the io_context and lets that context run out of work
 * before it judges the final state. The fakes write to fixture members, which the tests and their
 * hooks share. The three numbers in args() equal those in the host's starting lifecycle; a stop
 * raises the host's generation and verifier id, so a late report from the run no longer matches.
 */
#include "helper_dns/dns_verifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_capture.h"

namespace corvane::helper::dns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The supervisor's state as a plain record.
class FakeHost final : public DnsVerifierHost {
 public:
  AsyncMutex& state_lock() override { return state_lock_; }
  AsyncMutex& lifecycle_lock() override { return lifecycle_lock_; }
  VerifierLifecycle lifecycle() const override { return life; }
  std::optional<std::string> first_intercepted_host() const override {
    if (hosts.empty()) return std::nullopt;
    // A std::set iterates in sorted order, so this is the smallest name whatever the order of
    // insertion: {"b.example", "a.example"} gives a.example.
    return *hosts.begin();
  }
  ResolverPlan resolver_plan() const override { return plan; }
  bool dns_ready_flushed() const override { return ready; }
  void set_dns_ready_flushed(bool value) override { ready = value; }
  void set_last_error(std::optional<std::string> text) override { last_error = std::move(text); }
  void set_dns_verification_conclusive(bool value) override { conclusive = value; }
  void end_dns_verification(std::uint64_t id, std::optional<std::uint64_t> finished_at) override {
    // A run can report its end after a stop. The stop has raised the id from 3 to 4 by then, so a
    // report for 3 returns here and leaves the state as the stop set it.
    if (life.dns_verifier_id != id) return;
    life.dns_verification_in_flight = false;
    // Without a finish time the earlier value stays; only the in-flight flag changes.
    if (finished_at) this->finished_at = *finished_at;
  }

  // What a stop does to the state.
  void stop() {
    life.lifecycle_active = false;
    life.network_enabled = false;
    ++life.lifecycle_generation;
    ++life.dns_verifier_id;
    life.dns_verification_in_flight = false;
    conclusive = false;
    finished_at = 0;
  }

  VerifierLifecycle life{true, true, 4242, 7, true, 3};
  std::set<std::string> hosts{"svc.corp.example"};
  ResolverPlan plan{{"corp.example", "100.64.10.2"}};
  bool ready = false;
  bool conclusive = false;
  // Starts out set, so a test that expects no error shows that the run cleared it.
  std::optional<std::string> last_error = "earlier";
  std::uint64_t finished_at = 0;

 private:
  AsyncMutex state_lock_;
  AsyncMutex lifecycle_lock_;
};

class DnsVerifierTest : public ::testing::Test {
 protected:
  DnsVerifierTest() {
    services_.blocking = &pool_;
    // The waits between probes start at 5ms, so several probes fit into this window and a run that
    // fails throughout still ends quickly.
    services_.timings.window = 400ms;
    services_.timings.host_wait = 60ms;
    services_.timings.host_poll = 10ms;
    services_.timings.backoff = {5ms, 5ms, 10ms, 20ms};
    services_.timings.backoff_max = 40ms;
    services_.probe = [this](std::string host,
                             std::string range) -> asio::awaitable<Result<DnsProbeOutcome>> {
      probed.push_back(host);
      EXPECT_EQ(range, "100.64.10.1/24");
      // Once the queue is empty, each further probe reports resolution outside the tunnel. A test
      // that queues nothing therefore sees a lasting failure.
      if (outcomes.empty()) co_return DnsProbeOutcome::not_in_tunnel;
      auto next = outcomes.front();
      outcomes.pop_front();
      co_return next;
    };
    services_.reinstall_nrpt_rules = [this](AsyncMutex::Guard guard, ResolverPlan plan) -> GuardedResult {
      reinstalled.push_back(plan);
      if (reinstall_hook) reinstall_hook();
      // The guard travels into the task and back out, so the lock stays held for the whole repair
      // and the caller regains it on failure as well as on success.
      return {std::move(guard), reinstall_result};
    };
    services_.apply_tun_dns_fallback = [this](AsyncMutex::Guard guard, std::string server,
                                              std::string range) -> GuardedResult {
      fallbacks.push_back(server + " " + range);
      return {std::move(guard), fallback_result};
    };
    services_.flush_resolver_cache = [this] { ++flushes; };
  }
  // Members are destroyed in reverse order, so the vectors and the hook declared after pool_ would
  // go first. Joining here ends the pool's work while everything the fakes touch still exists.
  ~DnsVerifierTest() override { pool_.join(); }

  DnsVerifierArgs args() { return {host_, 4242, 7, 3, "100.64.10.2", "100.64.10.1/24"}; }

  // Spawns the run with its bookkeeping and runs the io_context until it ends.
  void run() {
    // The services are copied at this point, so a test must change the timings before it. The
    // lambdas hold this, so outcomes, the hook and the repair results are still read from the
    // fixture at each call.
    spawn_dns_verifier(io_.get_executor(), args(), std::make_shared<DnsVerifierServices>(services_));
    io_.run();
  }

  asio::io_context io_;
  asio::thread_pool pool_{2};
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  DnsVerifierServices services_;
  std::deque<Result<DnsProbeOutcome>> outcomes;
  std::vector<std::string> probed;
  std::vector<ResolverPlan> reinstalled;
  std::vector<std::string> fallbacks;
  std::function<void()> reinstall_hook;
  Status reinstall_result;
  Status fallback_result;
  int flushes = 0;
  testing::LogCapture log_;
};

TEST_F(DnsVerifierTest, ImmediateSuccess) {
  outcomes = {DnsProbeOutcome::in_tunnel};
  run();
  EXPECT_EQ(probed, std::vector<std::string>{"svc.corp.example"});
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(host_->ready);
  EXPECT_TRUE(host_->conclusive);
  EXPECT_EQ(host_->last_error, std::nullopt);
  EXPECT_TRUE(reinstalled.empty());
  EXPECT_TRUE(fallbacks.empty());
  EXPECT_FALSE(host_->life.dns_verification_in_flight);
  // The field starts at 0, so a larger value shows that the end of the run was recorded with a
  // time.
  EXPECT_GT(host_->finished_at, 0u);
  EXPECT_EQ(log_.count("Windows system DNS verification succeeded host=\"svc.corp.example\" attempts=1"), 1u);
}

TEST_F(DnsVerifierTest, ReinstallThenSuccessWithoutAPause) {
  host_->hosts = {"b.example", "a.example"};
  outcomes = {DnsProbeOutcome::not_in_tunnel, DnsProbeOutcome::in_tunnel};
  run();
  EXPECT_EQ(probed, (std::vector<std::string>{"a.example", "a.example"}));
  ASSERT_EQ(reinstalled.size(), 1u);
  EXPECT_EQ(reinstalled[0], host_->plan);
  EXPECT_TRUE(fallbacks.empty());
  // The fake reinstall does not flush, so this single flush is the run's own.
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(host_->ready);
  EXPECT_EQ(host_->last_error, std::nullopt);
  EXPECT_EQ(log_.count("reinstalled Windows NRPT after system DNS verification failure host=\"a.example\""),
            1u);
  EXPECT_EQ(log_.count("Windows system DNS verification succeeded host=\"a.example\" attempts=2"), 1u);
}

TEST_F(DnsVerifierTest, NeverInTheTunnelEndsWithTheCannotResolveText) {
  run();
  EXPECT_EQ(reinstalled.size(), 1u);
  EXPECT_EQ(fallbacks, std::vector<std::string>{"100.64.10.2 100.64.10.1/24"});
  // How many probes fit into the window depends on scheduling, so the test fixes only a minimum
  // and builds the expected text from the actual count.
  ASSERT_GE(probed.size(), 3u);
  EXPECT_EQ(host_->last_error, "Windows system DNS cannot resolve svc.corp.example through Ziti after " +
                                   std::to_string(probed.size()) + " attempt(s), NRPT and TUN fallback");
  EXPECT_FALSE(host_->ready);
  // Conclusive means that the run reached a verdict, not that DNS works: here the verdict is a
  // failure and ready stays false.
  EXPECT_TRUE(host_->conclusive);
  EXPECT_EQ(log_.count("system DNS bypassed NRPT; applying TUN-interface DNS fallback"), 1u);
  EXPECT_EQ(log_.count("Windows system DNS verification succeeded"), 0u);
}

TEST_F(DnsVerifierTest, EmptyPlanSkipsTheReinstallAndFailedRepairsAreLogged) {
  host_->plan.clear();
  // With no plan to reinstall, the first failed probe leads straight to the fallback. Its error is
  // logged but does not end the run, and the second probe still succeeds.
  fallback_result = Error("configure TUN DNS 100.64.10.2: powershell exit 1");
  outcomes = {DnsProbeOutcome::not_in_tunnel, DnsProbeOutcome::in_tunnel};
  run();
  EXPECT_TRUE(reinstalled.empty());
  EXPECT_EQ(fallbacks.size(), 1u);
  EXPECT_EQ(log_.count("TUN DNS fallback failed: configure TUN DNS 100.64.10.2: powershell exit 1"), 1u);
  EXPECT_TRUE(host_->ready);
}

TEST_F(DnsVerifierTest, TwoProbeErrorsEndTheRunInconclusively) {
  host_->ready = true;
  // The two errors need not follow each other: the probe between them does not reset the count.
  // The final text says 2 attempts, although three probes ran, and quotes the later error.
  outcomes = {Error("native Windows resolver lookup timed out after 4000ms"), DnsProbeOutcome::not_in_tunnel,
              Error("native Windows resolver lookup failed: boom")};
  run();
  EXPECT_EQ(probed.size(), 3u);
  EXPECT_EQ(host_->last_error,
            "Windows system DNS verification was unavailable after 2 attempts (native Windows resolver "
            "lookup failed: "
            "boom); previous readiness and resolver plan preserved");
  EXPECT_FALSE(host_->conclusive);
  EXPECT_FALSE(host_->ready);  // the NotInTunnel probe in between found resolution lost
  EXPECT_EQ(log_.count("Windows system DNS probe unavailable; preserving resolver plan"), 2u);
  EXPECT_EQ(log_.count("Windows system DNS verification succeeded"), 0u);
}

TEST_F(DnsVerifierTest, ProbeErrorAtTheWindowsEndIsInconclusiveNeverASuccess) {
  host_->ready = true;
  services_.timings.window = 30ms;
  // The first wait of 100ms is longer than the whole window of 30ms, so there is time for just one
  // probe and the run ends with that one error.
  services_.timings.backoff = {100ms, 100ms, 100ms, 100ms};
  outcomes = {Error("native Windows resolver lookup timed out after 4000ms")};
  run();
  EXPECT_EQ(probed.size(), 1u);
  EXPECT_EQ(host_->last_error,
            "Windows system DNS verification was unavailable after 1 attempts (native Windows resolver "
            "lookup timed "
            "out after 4000ms); previous readiness and resolver plan preserved");
  // A probe that could not run says nothing about resolution, so the readiness set before the run
  // must survive.
  EXPECT_TRUE(host_->ready);
  EXPECT_FALSE(host_->conclusive);
  EXPECT_EQ(log_.count("Windows system DNS verification succeeded"), 0u);
  EXPECT_EQ(log_.count("Windows system DNS verification inconclusive; previous readiness kept"), 1u);
}

TEST_F(DnsVerifierTest, WithoutAHostNameReadinessFollowsThePlan) {
  host_->hosts.clear();
  run();
  // With no name to probe, a plan with entries counts as ready and an empty one does not; the
  // second half of the test covers the empty plan.
  EXPECT_TRUE(host_->ready);
  EXPECT_EQ(host_->last_error, std::nullopt);
  EXPECT_EQ(
      log_.count(
          "Windows DNS verification skipped because no intercepted hostname is available resolver_count=1"),
      1u);
  EXPECT_TRUE(probed.empty());
  EXPECT_EQ(flushes, 0);

  host_->plan.clear();
  // The end of the first run cleared this flag, so it is set again to give the second run the same
  // starting state.
  host_->life.dns_verification_in_flight = true;
  // An io_context that ran out of work stays stopped, and run() would return at once without this
  // call.
  io_.restart();
  run();
  EXPECT_FALSE(host_->ready);
  EXPECT_EQ(host_->last_error, "Windows DNS verification had no hostname and no installed resolver plan");
}

TEST_F(DnsVerifierTest, StopDuringARepairWaitsForTheLockAndTheRunEndsQuietly) {
  // Atomic because the repair sets it on another thread than the one that runs the io_context and
  // polls it.
  std::atomic<bool> repair_running{false};
  std::promise<void> finish_repair;
  auto finish = finish_repair.get_future().share();
  reinstall_hook = [&] {
    repair_running = true;
    // Blocks its thread until the promise is set. This works only because the repair runs off the
    // io_context's thread; on it, the stop below could never proceed.
    finish.wait();
  };
  outcomes = {DnsProbeOutcome::not_in_tunnel};
  // Spawned directly and not through run(), because the stop must also be queued before the
  // context starts.
  spawn_dns_verifier(io_.get_executor(), args(), std::make_shared<DnsVerifierServices>(services_));

  // The stop: once the repair runs, it waits for the lifecycle lock, then changes the state
  // under the state lock.
  bool stopped = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        while (!repair_running) {
          asio::steady_timer timer(io_);
          timer.expires_after(2ms);
          // Waiting on a timer hands the thread back to the io_context, so the verifier can get as
          // far as its repair.
          co_await timer.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(host_->lifecycle_lock().is_locked());
        // The repair is released from a separate thread after 30ms, which gives the stop time to
        // queue for the lock while the repair still holds it. The thread owns the promise by move
        // and so uses no local of the test.
        std::thread([finish_repair = std::move(finish_repair)]() mutable {
          std::this_thread::sleep_for(30ms);
          finish_repair.set_value();
        }).detach();
        auto lifecycle = co_await host_->lifecycle_lock().lock();
        // The repair had ended and its result was reported before the stop got the lock.
        EXPECT_EQ(log_.count("reinstalled Windows NRPT after system DNS verification failure"), 1u);
        auto state = co_await host_->state_lock().lock();
        host_->stop();
        stopped = true;
      },
      asio::detached);
  io_.run();

  EXPECT_TRUE(stopped);
  EXPECT_EQ(reinstalled.size(), 1u);
  EXPECT_TRUE(fallbacks.empty());
  // Whether a second probe starts before the stop takes hold depends on timing, so one and two are
  // both accepted.
  EXPECT_LE(probed.size(), 2u);
  // This text dates from before the repair. It must remain, since a run that finds itself stopped
  // may not write a final error.
  EXPECT_EQ(host_->last_error, "Windows system DNS lost Ziti resolution for svc.corp.example; repairing");
  EXPECT_FALSE(host_->conclusive);
  EXPECT_EQ(host_->finished_at, 0u);  // the bookkeeping saw a newer verifier id
}

TEST_F(DnsVerifierTest, SwitchesToANewSmallestHostBetweenProbes) {
  outcomes = {DnsProbeOutcome::not_in_tunnel, DnsProbeOutcome::in_tunnel};
  // The hook swaps the host set during the repair, so the second probe goes to the new name only
  // if the run asks for the host again before each probe.
  reinstall_hook = [this] {
    host_->hosts = {"other.example"};
  };  // (no lock needed: the run waits for the task)
  run();
  EXPECT_EQ(probed, (std::vector<std::string>{"svc.corp.example", "other.example"}));
  EXPECT_EQ(log_.count("switching Windows DNS verification target old_host=\"svc.corp.example\" "
                       "new_host=\"other.example\""),
            1u);
}

}  // namespace
}  // namespace corvane::helper::dns
