// The system DNS verification: after a tunnel start (and whenever the supervisor's health
// monitor asks) one run picks a host name the tunnel intercepts, resolves it through the system
// resolver and accepts only answers inside the tunnel's DNS range. When they are not, it
// reinstalls the name-resolution rules through the cmdlets and then points the tunnel
// interface's own DNS settings at the tunnel DNS server. A run is bounded by its window
// (65 s) and reports only through the supervisor's state: `dns_ready_flushed`, `last_error` and
// whether the result was conclusive.
//
// A run belongs to one tunnel lifecycle: before every step that touches shared state, and
// before and after every repair, it checks under the state lock that the lifecycle it was
// started for is still current and that it still owns verification; otherwise it ends silently.
// Repairs hold the supervisor's lifecycle lock (waiting for it without limit), so no lifecycle
// command runs while a repair changes name resolution. Lock order: lifecycle lock, then state
// lock; the state lock is never held across a wait.
//
// Threading: the run is one task on the helper's io_context; repairs run on the blocking pool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "helper_contracts/async_mutex.h"
#include "helper_contracts/blocking_work.h"
#include "helper_dns/dns_probe.h"
#include "helper_dns/network_tasks.h"
#include "helper_dns/resolver_plan.h"

namespace corvane::helper::dns {

// What the lifecycle check compares.
struct VerifierLifecycle {
  bool lifecycle_active = false;
  bool network_enabled = false;
  std::optional<std::uint32_t> pid;
  std::uint64_t lifecycle_generation = 0;
  bool dns_verification_in_flight = false;
  std::uint64_t dns_verifier_id = 0;
};

// The tunnel supervisor's state as the verification uses it. The field members are called only
// while state_lock() is held by the caller.
class DnsVerifierHost {
 public:
  virtual ~DnsVerifierHost() = default;
  virtual AsyncMutex& state_lock() = 0;
  virtual AsyncMutex& lifecycle_lock() = 0;

  virtual VerifierLifecycle lifecycle() const = 0;
  // The smallest intercepted host name (byte order), nothing when none.
  virtual std::optional<std::string> first_intercepted_host() const = 0;
  virtual ResolverPlan resolver_plan() const = 0;
  virtual bool dns_ready_flushed() const = 0;
  virtual void set_dns_ready_flushed(bool value) = 0;
  virtual void set_last_error(std::optional<std::string> text) = 0;
  virtual void set_dns_verification_conclusive(bool value) = 0;
  // End-of-run bookkeeping: when `dns_verifier_id` equals `verifier_id`, clears
  // `dns_verification_in_flight` and, when given, sets `dns_verification_finished_at`.
  virtual void end_dns_verification(std::uint64_t verifier_id, std::optional<std::uint64_t> finished_at) = 0;
};

struct DnsVerifierTimings {
  std::chrono::milliseconds window{65000};
  std::chrono::milliseconds host_wait{8000};
  std::chrono::milliseconds host_poll{200};
  // Pauses after a probe, by `attempts`: 0..3 from the table, 2000 ms from 4 on.
  std::array<std::chrono::milliseconds, 4> backoff{
      std::chrono::milliseconds(250), std::chrono::milliseconds(250), std::chrono::milliseconds(500),
      std::chrono::milliseconds(1000)};
  std::chrono::milliseconds backoff_max{2000};
};

// What the run does to the machine; DnsVerifierServices::standard() is the real set.
struct DnsVerifierServices {
  boost::asio::thread_pool* blocking = nullptr;
  std::function<boost::asio::awaitable<Result<DnsProbeOutcome>>(std::string host, std::string range)> probe;
  // Blocking: the repairs of network_tasks.h with the guard passed through.
  std::function<GuardedResult(AsyncMutex::Guard, ResolverPlan)> reinstall_nrpt_rules;
  std::function<GuardedResult(AsyncMutex::Guard, std::string server, std::string range)>
      apply_tun_dns_fallback;
  std::function<void()> flush_resolver_cache;
  DnsVerifierTimings timings{};

  // The probe of dns_probe.h and the repairs of network_tasks.h over `context`.
  static DnsVerifierServices standard(boost::asio::thread_pool& blocking, RepairContext context);
};

struct DnsVerifierArgs {
  std::shared_ptr<DnsVerifierHost> state;
  std::optional<std::uint32_t> pid;
  std::uint64_t lifecycle_generation = 0;
  std::uint64_t dns_verifier_id = 0;
  std::string tunnel_dns_server;  // "100.64.10.2"
  std::string dns_ip_range;       // "100.64.10.1/24"
};

// One run; all effects go to the host's state and to the log.
boost::asio::awaitable<void> run_dns_verifier(DnsVerifierArgs args,
                                              std::shared_ptr<const DnsVerifierServices> services);

// Starts one detached run on `io` followed by the end-of-run bookkeeping. The caller has, under
// the state lock, advanced `dns_verifier_id`, set `dns_verification_in_flight` and read `pid`
// and `lifecycle_generation`.
void spawn_dns_verifier(const boost::asio::any_io_executor& io, DnsVerifierArgs args,
                        std::shared_ptr<const DnsVerifierServices> services);

}  // namespace corvane::helper::dns
