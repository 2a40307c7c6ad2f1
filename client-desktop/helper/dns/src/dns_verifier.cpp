/*
 * Checks in the background that system DNS resolves an intercepted host through the tunnel, and
 * repairs it when it does not. A run is a small state machine: a probe leads to success, to a
 * retry, or to escalating repairs, first the policy rules and then DNS on the tunnel interface,
 * until the time window closes. Host state is touched only under its state lock, and the run
 * checks after taking it that it is still the current one; a superseded run ends without writing
 * anything. Repairs also hold the lifecycle lock, taken before the state lock.
 */
#include "helper_dns/dns_verifier.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/saturating.h"
#include "files/logging.h"

namespace corvane::helper::dns {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kTarget = "zet";

// The error code takes the result of the wait, so a cancelled timer ends the sleep early instead
// of throwing out of the step.
asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string unavailable_text(std::uint32_t unavailable, const std::string& probe_error) {
  return fmt::format(
      "Windows system DNS verification was unavailable after {} attempts ({}); previous readiness and "
      "resolver plan "
      "preserved",
      unavailable, probe_error);
}

// The working state and the checks of one run.
class Run {
 public:
  // host_ refers to the object that args_.state keeps alive. It is bound from args_ because the
  // parameter has already been moved from, which needs args_ to stay declared before host_.
  Run(DnsVerifierArgs args, std::shared_ptr<const DnsVerifierServices> services)
      : args_(std::move(args)), services_(std::move(services)), host_(*args_.state) {}

  asio::awaitable<void> execute();

 private:
  // silent means the run was no longer current and must end without a trace; task_failed carries
  // the text of a job that did not complete; done carries the job's own Status, which may still be
  // an error.
  struct RepairReport {
    enum class Kind { silent, done, task_failed } kind = Kind::silent;
    Status result;
    std::string failure;
  };

  // The lifecycle check; the caller holds the state lock.
  bool current() const {
    // Any of these can change while the run sleeps, probes or waits for a lock, so an earlier true
    // result is worthless once the state lock has been released. The verifier id tells this run
    // from a newer one for the same process and generation.
    const VerifierLifecycle now = host_.lifecycle();
    return now.lifecycle_active && now.network_enabled && now.pid == args_.pid &&
           now.lifecycle_generation == args_.lifecycle_generation && now.dns_verification_in_flight &&
           now.dns_verifier_id == args_.dns_verifier_id;
  }
  bool past_deadline() const { return Clock::now() >= deadline_; }
  // The pause after a probe, shortened to the window; zero when no time is left.
  Clock::duration pause() const {
    const auto& timings = services_->timings;
    // attempts_ already counts the probe just made, so the pause after the first probe reads entry
    // 1. Beyond the end of the list backoff_max applies. With 5 s wanted and 2 s left in the
    // window, the pause is 2 s.
    const auto wanted = attempts_ < timings.backoff.size() ? timings.backoff[attempts_] : timings.backoff_max;
    const auto left = deadline_ - Clock::now();
    if (left <= Clock::duration::zero()) return Clock::duration::zero();
    return std::min<Clock::duration>(wanted, left);
  }

  // Each step returns the step to run next, or nullopt when the run is no longer current, on which
  // execute() stops at once.
  enum class Next { probe, lost, repair, fallback, flush_pause, recheck, unavailable, final_step };
  using RepairJob = std::function<GuardedResult(AsyncMutex::Guard)>;

  asio::awaitable<RepairReport> guarded_repair(RepairJob job);
  asio::awaitable<std::optional<std::string>> wait_for_host();
  asio::awaitable<void> no_host();
  asio::awaitable<std::optional<Next>> probe_step();
  asio::awaitable<std::optional<Next>> lost_step();
  asio::awaitable<std::optional<Next>> repair_step();
  asio::awaitable<std::optional<Next>> fallback_step();
  asio::awaitable<std::optional<Next>> flush_pause_step();
  asio::awaitable<std::optional<Next>> recheck_step();
  asio::awaitable<void> unavailable_step();
  asio::awaitable<bool> finish();

  DnsVerifierArgs args_;
  std::shared_ptr<const DnsVerifierServices> services_;
  DnsVerifierHost& host_;
  Clock::time_point deadline_{};
  std::string host_name_;
  std::uint32_t attempts_ = 0;
  std::uint32_t unavailable_attempts_ = 0;
  std::optional<std::string> probe_error_;
  bool verified_ = false;
  bool nrpt_repair_attempted_ = false;
  bool tun_fallback_attempted_ = false;
};

// Runs one repair on the blocking pool with the lifecycle lock held throughout, so no other holder
// of that lock can change the tunnel meanwhile. The state lock is held only for the two checks,
// leaving the state reachable during a slow repair.
asio::awaitable<Run::RepairReport> Run::guarded_repair(RepairJob job) {
  AsyncMutex::Guard guard = co_await host_.lifecycle_lock().lock();
  {
    auto state = co_await host_.state_lock().lock();
    if (!current()) co_return RepairReport{};
  }
  // The guard travels in a shared holder, so copying the lambda never needs a copy of the guard.
  // The job takes the guard out and hands it back with its result.
  auto shared_guard = std::make_shared<std::optional<AsyncMutex::Guard>>(std::move(guard));
  auto work = [shared_guard, job = std::move(job)]() mutable {
    AsyncMutex::Guard held = std::move(**shared_guard);
    shared_guard->reset();
    return job(std::move(held));
  };
  BlockingOutcome<GuardedResult> outcome = co_await run_blocking(*services_->blocking, std::move(work));
  // The guard does not come back on this path. The caller moves on to a step that checks the
  // lifecycle again before it changes anything.
  if (!outcome.done()) co_return RepairReport{RepairReport::Kind::task_failed, {}, outcome.failure};
  AsyncMutex::Guard returned = std::move(outcome.value->first);
  Status result = std::move(outcome.value->second);
  // The second check is made before the lifecycle lock is released. If the run was superseded
  // during the repair, the result is dropped and the caller ends silently.
  bool still_current = false;
  {
    auto state = co_await host_.state_lock().lock();
    still_current = current();
  }
  returned.unlock();
  if (!still_current) co_return RepairReport{};
  co_return RepairReport{RepairReport::Kind::done, std::move(result), {}};
}

// The final step; false for a silent end.
asio::awaitable<bool> Run::finish() {
  // Exactly one of three endings is written under a single hold of the state lock: verified,
  // inconclusive because the latest probe gave an error, or a proven failure. Only the proven
  // failure takes readiness away here.
  auto state = co_await host_.state_lock().lock();
  if (!current()) co_return false;
  if (verified_) {
    host_.set_dns_ready_flushed(true);
    host_.set_dns_verification_conclusive(true);
    host_.set_last_error(std::nullopt);
    log_info(kTarget, "Windows system DNS verification succeeded",
             {text_field("host", host_name_), display_field("attempts", attempts_)});
  } else if (probe_error_) {
    host_.set_last_error(unavailable_text(unavailable_attempts_, *probe_error_));
    host_.set_dns_verification_conclusive(false);
    // The readiness an earlier run proved still stands; this run could not test it.
    if (host_.dns_ready_flushed()) {
      log_info(kTarget, "Windows system DNS verification inconclusive; previous readiness kept",
               {text_field("host", host_name_), display_field("attempts", attempts_)});
    }
  } else {
    host_.set_last_error(fmt::format(
        "Windows system DNS cannot resolve {} through Ziti after {} attempt(s), NRPT and TUN fallback",
        host_name_, attempts_));
    host_.set_dns_ready_flushed(false);
    host_.set_dns_verification_conclusive(true);
  }
  co_return true;
}

asio::awaitable<void> Run::execute() {
  // The window starts before the wait for a host, so time spent waiting leaves less for probes and
  // repairs.
  deadline_ = Clock::now() + services_->timings.window;
  auto found = co_await wait_for_host();
  // A missing host means either a timeout or a superseded run; no_host() checks the lifecycle
  // again to tell them apart.
  if (!found) {
    co_await no_host();
    co_return;
  }
  host_name_ = std::move(*found);
  // Cached answers from before this run would otherwise decide the first probe.
  services_->flush_resolver_cache();

  Next next = Next::probe;
  for (;;) {
    std::optional<Next> after;
    if (next == Next::probe) {
      after = co_await probe_step();
    } else if (next == Next::lost) {
      after = co_await lost_step();
    } else if (next == Next::repair) {
      after = co_await repair_step();
    } else if (next == Next::fallback) {
      after = co_await fallback_step();
    } else if (next == Next::flush_pause) {
      after = co_await flush_pause_step();
    } else if (next == Next::recheck) {
      after = co_await recheck_step();
    } else if (next == Next::unavailable) {
      co_await unavailable_step();
      co_return;
    } else {
      co_await finish();
      co_return;
    }
    if (!after) co_return;  // silent end
    next = *after;
  }
}

// Polls until a host is known, releasing the state lock before each sleep so that others can add
// one. The last sleep is cut to the time left: with a poll of 500 ms and 200 ms left it lasts 200
// ms, and the list is then read once more.
asio::awaitable<std::optional<std::string>> Run::wait_for_host() {
  const auto& timings = services_->timings;
  const auto wait_deadline = Clock::now() + timings.host_wait;
  for (;;) {
    {
      auto state = co_await host_.state_lock().lock();
      if (!current()) co_return std::nullopt;
      auto found = host_.first_intercepted_host();
      if (found) co_return found;
    }
    const auto left = wait_deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::nullopt;
    co_await sleep_for(std::min<Clock::duration>(timings.host_poll, left));
  }
}

asio::awaitable<void> Run::no_host() {
  auto state = co_await host_.state_lock().lock();
  if (!current()) co_return;
  const auto plan_size = host_.resolver_plan().size();
  // With nothing to probe, an installed plan is taken as ready, while an empty plan is reported as
  // an error.
  host_.set_dns_ready_flushed(plan_size > 0);
  if (plan_size == 0) {
    host_.set_last_error("Windows DNS verification had no hostname and no installed resolver plan");
  } else {
    host_.set_last_error(std::nullopt);
    log_warn(kTarget, "Windows DNS verification skipped because no intercepted hostname is available",
             {display_field("resolver_count", plan_size)});
  }
}

asio::awaitable<std::optional<Run::Next>> Run::probe_step() {
  if (past_deadline()) co_return Next::final_step;
  {
    auto state = co_await host_.state_lock().lock();
    if (!current()) co_return std::nullopt;
    // The intercepted hosts can change during a run. A new first host replaces the target, but an
    // empty list keeps the old name; the attempt counts carry on either way.
    auto first = host_.first_intercepted_host();
    if (first && *first != host_name_) {
      log_info(kTarget, "switching Windows DNS verification target",
               {text_field("old_host", host_name_), text_field("new_host", *first)});
      host_name_ = *first;
    }
  }
  attempts_ = saturating_increment(attempts_);
  Result<DnsProbeOutcome> outcome = co_await services_->probe(host_name_, args_.dns_ip_range);
  if (outcome) {
    // A verdict of either kind clears the earlier error, so finish() does not report the run as
    // inconclusive.
    probe_error_.reset();
    if (*outcome == DnsProbeOutcome::in_tunnel) {
      verified_ = true;
      co_return Next::final_step;
    }
    co_return Next::lost;
  }
  probe_error_ = outcome.error().message();
  unavailable_attempts_ = saturating_increment(unavailable_attempts_);
  log_warn(kTarget, "Windows system DNS probe unavailable; preserving resolver plan",
           {text_field("host", host_name_), display_field("unavailable_attempts", unavailable_attempts_),
            text_field("probe_error", *probe_error_)});
  // The count covers the whole run and is not reset by a verdict in between. The first error leads
  // to a pause and a retry, the second ends the run without any repair, since a failed lookup says
  // nothing about the plan.
  if (unavailable_attempts_ >= 2) co_return Next::unavailable;
  const auto wait = pause();
  if (wait == Clock::duration::zero()) co_return Next::final_step;
  co_await sleep_for(wait);
  co_return Next::probe;
}

asio::awaitable<std::optional<Run::Next>> Run::lost_step() {
  {
    auto state = co_await host_.state_lock().lock();
    if (!current()) co_return std::nullopt;
    // Readiness is withdrawn before the repair starts, so nobody relies on tunnel DNS while it is
    // being repaired.
    host_.set_dns_ready_flushed(false);
    host_.set_last_error(
        fmt::format("Windows system DNS lost Ziti resolution for {}; repairing", host_name_));
  }
  // The first loss reinstalls the rules, and a later one moves on to the interface fallback. The
  // flag is set before the repair runs, so a failed repair is not tried again in this run.
  if (nrpt_repair_attempted_) co_return Next::fallback;
  if (past_deadline()) co_return Next::final_step;
  nrpt_repair_attempted_ = true;
  co_return Next::repair;
}

asio::awaitable<std::optional<Run::Next>> Run::repair_step() {
  ResolverPlan plan;
  {
    auto state = co_await host_.state_lock().lock();
    if (!current()) co_return std::nullopt;
    // The plan is copied under the lock because the job uses it on another thread after the lock
    // is released.
    plan = host_.resolver_plan();
  }
  // Without rules to reinstall, the interface fallback is the only repair left.
  if (plan.empty()) co_return Next::fallback;
  RepairJob job = [reinstall = services_->reinstall_nrpt_rules, plan](AsyncMutex::Guard guard) {
    return reinstall(std::move(guard), plan);
  };
  RepairReport report = co_await guarded_repair(std::move(job));
  if (report.kind == RepairReport::Kind::silent) co_return std::nullopt;
  if (report.kind == RepairReport::Kind::task_failed) {
    log_warn(kTarget, fmt::format("periodic NRPT repair task failed: {}", report.failure));
    co_return Next::fallback;
  }
  if (!report.result) {
    log_warn(kTarget, fmt::format("periodic NRPT repair failed: {}", report.result.error().message()));
    co_return Next::fallback;
  }
  log_info(kTarget, "reinstalled Windows NRPT after system DNS verification failure",
           {text_field("host", host_name_)});
  co_return Next::probe;
}

asio::awaitable<std::optional<Run::Next>> Run::fallback_step() {
  // The fallback is applied at most once per run. Later losses only flush, pause and probe again
  // until the window closes.
  if (tun_fallback_attempted_) co_return Next::flush_pause;
  if (past_deadline()) co_return Next::final_step;
  tun_fallback_attempted_ = true;
  log_warn(kTarget, "system DNS bypassed NRPT; applying TUN-interface DNS fallback",
           {text_field("host", host_name_)});
  RepairJob job = [fallback = services_->apply_tun_dns_fallback, server = args_.tunnel_dns_server,
                   range = args_.dns_ip_range](AsyncMutex::Guard guard) {
    return fallback(std::move(guard), server, range);
  };
  RepairReport report = co_await guarded_repair(std::move(job));
  if (report.kind == RepairReport::Kind::silent) co_return std::nullopt;
  if (report.kind == RepairReport::Kind::task_failed) {
    log_warn(kTarget, fmt::format("TUN DNS fallback task failed: {}", report.failure));
  } else if (!report.result) {
    log_warn(kTarget, fmt::format("TUN DNS fallback failed: {}", report.result.error().message()));
  }
  // A failed fallback does not end the run: the next probe decides, since resolution may have
  // recovered by itself.
  co_return Next::flush_pause;
}

asio::awaitable<std::optional<Run::Next>> Run::flush_pause_step() {
  if (past_deadline()) co_return Next::final_step;
  // The flush comes before the pause, so the next probe does not read an answer cached before the
  // repair.
  services_->flush_resolver_cache();
  const auto wait = pause();
  if (wait == Clock::duration::zero()) co_return Next::final_step;
  co_await sleep_for(wait);
  co_return Next::recheck;
}

// The pause may have outlived the run or its window, so both are checked before another probe.
asio::awaitable<std::optional<Run::Next>> Run::recheck_step() {
  {
    auto state = co_await host_.state_lock().lock();
    if (!current()) co_return std::nullopt;
  }
  co_return past_deadline() ? Next::final_step : Next::probe;
}

asio::awaitable<void> Run::unavailable_step() {
  auto state = co_await host_.state_lock().lock();
  if (!current()) co_return;
  // Readiness and plan stay as they were; only the error text and the conclusive mark change.
  host_.set_last_error(unavailable_text(unavailable_attempts_, probe_error_.value_or("")));
  host_.set_dns_verification_conclusive(false);
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives 0, as the negative count would wrap to a huge unsigned
  // number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Clears the in-flight mark of a run whose task was dropped before it ended (the runtime shut
// down): nothing can be posted any more, so the mark is cleared at once when the state lock is
// free, and left alone otherwise.
struct AbandonGuard {
  std::shared_ptr<DnsVerifierHost> host;
  std::uint64_t id = 0;
  bool armed = true;
  ~AbandonGuard() {
    if (!armed) return;
    // A destructor cannot await the lock, hence try_lock. The nullopt passes no completion time,
    // unlike the normal end of a run.
    if (auto state = host->state_lock().try_lock()) host->end_dns_verification(id, std::nullopt);
  }
};

}  // namespace

// The probe keeps a reference to the pool, which must outlive the services. The context is copied
// into each repair, so the caller's own may go away.
DnsVerifierServices DnsVerifierServices::standard(asio::thread_pool& blocking, RepairContext context) {
  DnsVerifierServices services;
  services.blocking = &blocking;
  services.probe = [&blocking](std::string host, std::string range) {
    return run_dns_probe(blocking, std::move(host), std::move(range));
  };
  services.reinstall_nrpt_rules = [context](AsyncMutex::Guard guard, ResolverPlan plan) {
    return dns::reinstall_nrpt_rules(std::move(guard), plan, context);
  };
  services.apply_tun_dns_fallback = [context](AsyncMutex::Guard guard, std::string server,
                                              std::string range) {
    return dns::apply_tun_dns_fallback(std::move(guard), server, range, context);
  };
  services.flush_resolver_cache = context.flush_resolver_cache;
  return services;
}

asio::awaitable<void> run_dns_verifier(DnsVerifierArgs args,
                                       std::shared_ptr<const DnsVerifierServices> services) {
  Run run(std::move(args), std::move(services));
  co_await run.execute();
}

void spawn_dns_verifier(const asio::any_io_executor& io, DnsVerifierArgs args,
                        std::shared_ptr<const DnsVerifierServices> services) {
  asio::co_spawn(
      io,
      [args = std::move(args), services = std::move(services)]() mutable -> asio::awaitable<void> {
        // The guard, the host and the id are taken before args is moved into the run. The guard is
        // disarmed only after the normal end has been recorded, so an exception or a dropped task
        // still reaches its destructor armed.
        AbandonGuard abandon{args.state, args.dns_verifier_id};
        auto host = args.state;
        const auto id = args.dns_verifier_id;
        co_await run_dns_verifier(std::move(args), std::move(services));
        auto state = co_await host->state_lock().lock();
        host->end_dns_verification(id, unix_seconds_now());
        abandon.armed = false;
      },
      asio::detached);
}

}  // namespace corvane::helper::dns
