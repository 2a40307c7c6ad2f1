// Tests only: scripted doubles of the tunnel supervisor, the DNS policy and the interface counter
// reader. They keep a small state record, answer as scripted and record what they were asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helper_contracts/dns_policy.h"
#include "helper_contracts/tunnel_supervisor.h"

namespace corvane::helper::testing {

// Answers each supervisor call from public members that a test sets beforehand and reads
// afterwards. The calls share only these members: start_tunnel changes neither marked_running,
// network_enabled nor the request fields, so a test sets those itself before it exercises a pause,
// a stop or the statistics.
class FakeTunnelSupervisor : public TunnelSupervisor {
 public:
  // Scripted answers.
  std::function<Result<SupervisorStatus>(const TunnelStartRequest&)> on_start =
      [](const TunnelStartRequest& r) {
        // The snapshot reports lifecycle_busy as true because the caller still holds the lifecycle
        // lock while a start is answered.
        SupervisorStatus s;
        s.running = true;
        s.lifecycle_busy = true;
        s.identity_path = r.identity_path;
        return Result<SupervisorStatus>(s);
      };
  std::chrono::milliseconds start_duration{0};  // how long a start holds the lifecycle lock
  Status stop_result{};
  Status cleanup_result{};
  // Takes precedence over cleanup_result: the clean-up then ends in an exception instead of a
  // returned Status.
  bool cleanup_throws = false;

  // State.
  SupervisorStatus status{};
  std::uint32_t restarts = 0;
  bool marked_running = false;
  bool network_enabled = false;
  ResolverMap resolvers{};
  std::optional<std::string> request_dns_ip_range;
  std::optional<std::vector<std::string>> request_domains;
  std::vector<std::string> services;
  std::optional<bool> dns_healthy;
  // Set once evidence would have been dropped; the readiness values in status stay as they were.
  bool readiness_discarded = false;

  // Record.
  std::vector<std::string> calls;
  std::vector<TunnelStartRequest> starts;
  std::vector<std::pair<ResolverMap, std::optional<std::string>>> cleanups;

  AsyncMutex& lifecycle_lock() override { return lifecycle_; }
  PermitCounter& start_queue() override { return queue_; }

  boost::asio::awaitable<std::optional<std::uint32_t>> reset_stale_restart_backoff() override {
    // With restarts at 3 and marked_running false, this returns 3 and leaves 0; a count of 0 or a
    // running tunnel gives nullopt and changes nothing.
    if (restarts > 0 && !marked_running) co_return std::exchange(restarts, 0);
    co_return std::nullopt;
  }
  boost::asio::awaitable<Result<SupervisorStatus>> start_tunnel(const TunnelStartRequest& request) override {
    record("start");
    starts.push_back(request);
    if (start_duration.count() > 0) {
      // Waiting on a timer suspends only this coroutine, so other sessions on the same io_context
      // can run while the caller keeps the lifecycle lock.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, start_duration);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return on_start(request);
  }
  boost::asio::awaitable<Status> stop_tunnel_locked() override {
    // Unlike start_tunnel, this takes the lock itself, so a caller that already holds it would
    // wait forever. "stop" is recorded only once the lock is obtained.
    auto guard = co_await lifecycle_.lock();
    record("stop");
    // A scripted failure leaves both flags set, so the tunnel still counts as running.
    if (stop_result) {
      marked_running = false;
      network_enabled = false;
    }
    co_return stop_result;
  }
  boost::asio::awaitable<SupervisorStatus> collect_supervisor_status() override {
    // Four fields of the scripted status are overwritten from live members, so setting them in
    // status has no effect; the rest, dns_healthy included, pass through.
    SupervisorStatus s = status;
    s.network_enabled = network_enabled;
    s.resolver_count = resolvers.size();
    s.restarts = restarts;
    s.lifecycle_busy = lifecycle_.is_locked();
    co_return s;
  }
  boost::asio::awaitable<PauseTakeover> begin_pause() override {
    record("begin_pause");
    network_enabled = false;
    // The exchange empties the recorded plan, while the request fields are only copied. After a
    // failed clean-up the caller hands the plan back through restore_resolver_plan.
    PauseTakeover takeover{std::exchange(resolvers, {}), request_dns_ip_range, request_domains};
    co_return takeover;
  }
  boost::asio::awaitable<void> restore_resolver_plan(ResolverMap plan) override {
    record("restore_resolver_plan");
    resolvers = std::move(plan);
    co_return;
  }
  Status cleanup_stale_network_state(const ResolverMap& plan,
                                     const std::optional<std::string>& tunnel_ip) override {
    {
      // Cleanups run on the blocking pool, hence the mutex. The arguments are stored before the
      // outcome is chosen, so a failing or throwing call is seen too.
      std::lock_guard lock(mutex_);
      cleanups.emplace_back(plan, tunnel_ip);
    }
    if (cleanup_throws) throw std::runtime_error("worker lost");
    return cleanup_result;
  }
  boost::asio::awaitable<void> discard_readiness_evidence() override {
    if (marked_running && network_enabled) readiness_discarded = true;
    co_return;
  }
  boost::asio::awaitable<TunnelStatsState> stats_state() override {
    // dns_healthy comes from the separate member, not from status.dns_healthy, so a test that
    // compares both replies sets both.
    co_return TunnelStatsState{services,    status.router_connected,  network_enabled,
                               dns_healthy, status.dns_ready_flushed, request_dns_ip_range};
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
  }
  std::mutex mutex_;
  AsyncMutex lifecycle_;
  // Two permits, as the contract states: a third start request finds none free.
  PermitCounter queue_{2};
};

class FakeDnsPolicy : public DnsPolicy {
 public:
  std::vector<std::string> defaults{"corvane.internal"};
  Status recovery_result{};
  std::vector<ResolverMap> persisted;
  int recoveries = 0;

  std::vector<std::string> default_dns_resolver_domains() const override { return defaults; }
  ResolverMap build_resolver_plan(const ResolverMap& installed, const std::vector<std::string>& domains,
                                  std::string_view dns_ip_range) const override {
    // An installed plan wins unchanged, and domains and range are then ignored.
    if (!installed.empty()) return installed;
    ResolverMap plan;
    // The server is the range's host address plus one ("100.64.10.1/24" -> "100.64.10.2").
    std::string address(dns_ip_range.substr(0, dns_ip_range.find('/')));
    auto dot = address.rfind('.');
    std::string server = address.substr(0, dot + 1) + std::to_string(std::stoi(address.substr(dot + 1)) + 1);
    // Every domain gets the same server; repeated domains collapse into one map entry.
    for (const auto& d : domains) plan[d] = server;
    return plan;
  }
  std::optional<std::string> tunnel_ip_from_resolver_state(const ResolverMap& resolvers) const override {
    if (resolvers.empty()) return std::nullopt;
    const std::string& server = resolvers.begin()->second;
    auto dot = server.rfind('.');
    return server.substr(0, dot + 1) + std::to_string(std::stoi(server.substr(dot + 1)) - 1);
  }
  void persist_resolver_state(const ResolverMap& resolvers) override {
    std::lock_guard lock(mutex_);
    persisted.push_back(resolvers);
  }
  Status load_resolver_recovery_state() override {
    ++recoveries;
    return recovery_result;
  }

 private:
  std::mutex mutex_;
};

class FakeCounterReader : public InterfaceCounterReader {
 public:
  InterfaceCounters counters{1234, 5678};
  std::chrono::milliseconds delay{0};
  std::vector<std::string> queried;

  Result<InterfaceCounters> read_interface_counters(std::string_view ipv4) override {
    {
      std::lock_guard lock(mutex_);
      queried.emplace_back(ipv4);
    }
    // Sleeps after the mutex is released, so the query is already visible in queried while a test
    // lets the server's wait run out.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return counters;
  }

 private:
  std::mutex mutex_;
};

}  // namespace corvane::helper::testing
