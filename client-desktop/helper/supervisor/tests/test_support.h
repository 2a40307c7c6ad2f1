// A simulated machine per test: its own machine root, temporary folder, pipe namespace, fake
// system tools in System32, a log file the test can read, and the helper's two execution
// contexts.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/random.h"
#include "files/logging.h"
#include "files/rotating_log_file.h"
#include "helper_contracts/dns_policy.h"
#include "helper_contracts/helper_paths.h"
#include "helper_contracts/tunnel_supervisor.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/path_text.h"
#include "platform/testing/eventually.h"
#include "platform/testing/owned_object_namespace.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#include "supervisor/network_cleanup.h"
#include "supervisor/powershell_runner.h"
#include "supervisor/tunnel_dns.h"
#include "supervisor/ziti_supervisor.h"
#include "testkit/fake_system_tools.h"
#include "testkit/fake_tunnel.h"

namespace corvane::helper::testing {

// The supervisor's bounds far beyond a loaded machine's pace, so that only the behaviour decides
// what a test sees; a test of a bound sets that bound itself.
inline SupervisorTimings patient_supervisor_timings() {
  using platform::testing::kEventWait;
  SupervisorTimings timings;
  timings.preflight_gate_wait = kEventWait;
  timings.preflight_limit = kEventWait;
  timings.prestart_gate_wait = kEventWait;
  timings.prestart_limit = kEventWait;
  timings.exit_wait = kEventWait;
  timings.liveness_gate_wait = kEventWait;
  timings.liveness_limit = kEventWait;
  timings.orphan = {.verify_window = kEventWait, .gate_wait = kEventWait, .work_limit = 2 * kEventWait};
  return timings;
}

class SimulatedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("CORVANE_MACHINE_ROOT", root_.path().string());
    objects_.emplace("sv-" + random_hex(6));
    for (const char* name : {"ProgramData", "SystemRoot", "TMP", "LOCALAPPDATA", "USERPROFILE"})
      env_.set(name, std::nullopt);
    env_.set("TEMP", (root_.path() / "Temp").string());
    env_.set("NO_COLOR", "1");
    env_.set(std::string(kLogFilterVariable), "debug");
    ASSERT_TRUE(platform::create_dir_all(platform::temp_dir()));
    ASSERT_TRUE(platform::ensure_machine_layout());
    tools_.emplace(testkit::FakeSystemTools::install(platform::system32_dir()).value());
    auto log = open_rotating_log(root_.path() / "test.log", 64 * 1024 * 1024, 2);
    ASSERT_TRUE(log.ok());
    reset_logging_for_testing();
    LoggingConfig config = standard_logging_config(*log);
    config.stdout_layer = false;
    install_logging(config);
    clear_powershell_suppression_for_testing();
  }
  void TearDown() override {
    reset_logging_for_testing();
    clear_powershell_suppression_for_testing();
  }

  std::string log_text() const {
    return platform::read_file_bounded(root_.path() / "test.log", 64 * 1024 * 1024).value_or("");
  }
  std::size_t log_count(std::string_view text) const {
    const std::string log = log_text();
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
  // Files left in the temporary folder.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    auto entries = platform::list_directory(platform::temp_dir());
    if (!entries) return {"<unreadable>"};
    for (const auto& entry : *entries) names.push_back(entry.name);
    return names;
  }
  // Whether the temporary folder empties. A removed file's name stays until the last handle to it
  // closes, and wine closes a finished child's handles just after it reports the child's end.
  bool no_temp_files_left() const {
    return platform::testing::eventually([this] { return temp_files().empty(); });
  }

  // Runs an awaitable on the io_context until it ends.
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> result;
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io_, capture(std::move(task), &result), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    io_.restart();
    while (!done) io_.run_one_for(std::chrono::milliseconds(20));
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  template <typename T>
  static boost::asio::awaitable<void> capture(boost::asio::awaitable<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
  }

  const testkit::FakeSystemTools& tools() const { return *tools_; }

  platform::testing::TempFolder root_;
  platform::testing::ScopedEnv env_;
  std::optional<platform::testing::OwnedObjectNamespace> objects_;
  std::optional<testkit::FakeSystemTools> tools_;
  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{4};
};

// A simulated machine with the fake tunnel program installed in the managed folder and an
// identity file of user alice; `request()` starts that identity with the managed program.
class TunnelMachine : public SimulatedMachine {
 protected:
  void SetUp() override {
    SimulatedMachine::SetUp();
    tunnel_.emplace(testkit::FakeTunnel::install(managed_bin_dir()).value());
    profile_ = root_.path() / "Users" / "alice";
    identity_ = (profile_ / "AppData" / "Roaming" / "ai.corvane.vpn" / "ziti-identity.json").string();
    ASSERT_TRUE(platform::create_dir_all(std::filesystem::path(identity_).parent_path()));
    ASSERT_TRUE(platform::write_file(identity_, "{\"id\":1}"));
    // The form the control pipe hands over: the path as resolved (on Windows "\\?\C:\...").
    identity_ = platform::path_text(platform::canonical_path(identity_).value());
  }

  TunnelStartRequest request() const {
    TunnelStartRequest r;
    r.identity_path = identity_;
    r.client_profile = profile_.string();
    r.zet_bin = managed_tunnel_program_path().string();
    return r;
  }

  std::optional<testkit::FakeTunnel> tunnel_;
  std::filesystem::path profile_;
  std::string identity_;
};

// Only drains the tunnel's output (so a chatty tunnel never blocks on a full pipe) and starts
// nothing else: for tests of the start and stop alone. Each drain ends at the end of its stream
// (the tunnel is stopped by then) and is joined when the observers go.
class OutputDrainingObservers final : public TunnelObservers {
 public:
  void spawn_output_reader(std::shared_ptr<ZitiSupervisor>, platform::PipeEnd pipe, std::string,
                           ObserverIdentity) override {
    std::lock_guard lock(mutex_);
    drains_.emplace_back([pipe = std::move(pipe)]() mutable {
      std::array<char, 8192> buffer{};
      for (;;) {
        auto n = pipe.read(buffer);
        if (!n || *n == 0) return;
      }
    });
  }
  void spawn_log_tailer(std::shared_ptr<ZitiSupervisor>, std::string, ObserverIdentity) override {}
  void spawn_event_subscriber(std::shared_ptr<ZitiSupervisor>, ObserverIdentity) override {}
  void spawn_watchdog(std::shared_ptr<ZitiSupervisor>, ObserverIdentity) override {}
  void spawn_health_monitor(std::shared_ptr<ZitiSupervisor>) override {}

 private:
  std::mutex mutex_;
  std::vector<std::jthread> drains_;
};

// The DNS policy and operations, recorded and scriptable.
class RecordingDns final : public DnsPolicy, public TunnelDnsOperations {
 public:
  std::vector<std::string> default_dns_resolver_domains() const override { return {"zuro.corvane.internal"}; }
  ResolverMap build_resolver_plan(const ResolverMap& installed, const std::vector<std::string>& domains,
                                  std::string_view dns_ip_range) const override {
    if (!installed.empty()) return installed;
    ResolverMap plan;
    if (auto server = split_cidr_text(dns_ip_range)) {
      for (const auto& domain : domains) plan[domain] = *server;
    }
    return plan;
  }
  std::optional<std::string> tunnel_ip_from_resolver_state(const ResolverMap& resolvers) const override {
    for (const auto& [domain, server] : resolvers) {
      auto address = canonical_ipv4(server);
      if (!address) continue;
      const auto dot = address->rfind('.');
      const int last = std::stoi(address->substr(dot + 1));
      if (last > 0) return address->substr(0, dot + 1) + std::to_string(last - 1);
    }
    return std::nullopt;
  }
  void persist_resolver_state(const ResolverMap& resolvers) override {
    std::lock_guard lock(mutex_);
    persisted.push_back(resolvers);
  }
  Status load_resolver_recovery_state() override { return {}; }

  Status apply_windows_resolvers(const ResolverMap& previous, const ResolverMap& desired) override {
    std::lock_guard lock(mutex_);
    applied.emplace_back(previous, desired);
    if (apply_failure) return Error(*apply_failure);
    return {};
  }
  Status remove_native_nrpt_rules(const std::vector<std::string>& prefixes,
                                  const std::vector<std::string>& namespaces) override {
    std::lock_guard lock(mutex_);
    nrpt_removals.emplace_back(prefixes, namespaces);
    if (nrpt_failure) return Error(*nrpt_failure);
    return {};
  }
  void flush_resolver_cache() override {
    std::lock_guard lock(mutex_);
    ++flushes;
  }
  void spawn_dns_verifier(std::shared_ptr<ZitiSupervisor>, DnsVerifierStart start) override {
    std::lock_guard lock(mutex_);
    verifiers.push_back(start);
  }

  std::mutex mutex_;
  std::optional<std::string> apply_failure;
  std::optional<std::string> nrpt_failure;
  std::vector<ResolverMap> persisted;
  std::vector<std::pair<ResolverMap, ResolverMap>> applied;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> nrpt_removals;
  int flushes = 0;
  std::vector<DnsVerifierStart> verifiers;
};

}  // namespace corvane::helper::testing
