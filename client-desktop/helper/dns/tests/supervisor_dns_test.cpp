/*
 * Runs the supervisor together with the DNS policy and operations on one io_context that the test
 * thread drives by hand. Starting the tunnel installs journaled rules and launches a verification
 * in the background, and stopping it takes the helper's rules and the journal away. Coroutines
 * advance only while run, wait_for_verification or a loop in the test runs the io_context, which
 * lets a test line up competing work before any of it executes. Generation numbers in the
 * supervisor's state decide whether a verification result still counts.
 */
#include "helper_dns/supervisor_dns.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/random.h"
#include "helper_contracts/helper_paths.h"
#include "helper_dns/nrpt_rules.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/testing/owned_object_namespace.h"
#include "supervisor/powershell_runner.h"
#include "test_support.h"
#include "testkit/fake_tunnel.h"

namespace corvane::helper::dns {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real supervisor with the real DNS wiring, against the fake tunnel program, the fake
// PowerShell (NRPT cmdlets against the registry, every other script answered with success) and
// the registry stand-in.
class SupervisorDnsTest : public testing::DnsMachineTest {
 protected:
  void SetUp() override {
    DnsMachineTest::SetUp();
    // The random part keeps this test's object names apart from those of other test runs at the
    // same time.
    objects_.emplace("dns-" + random_hex(6));
    for (const char* name : {"ProgramData", "TMP", "LOCALAPPDATA", "USERPROFILE"})
      env_.set(name, std::nullopt);
    env_.set("TEMP", (machine_.path() / "Temp").string());
    // TEMP now points into the machine's folder, which does not exist until it is created here.
    ASSERT_TRUE(platform::create_dir_all(platform::temp_dir()).ok());
    ASSERT_TRUE(platform::ensure_machine_layout().ok());
    ASSERT_TRUE(tools_->script("powershell.exe", {}, testkit::FakeToolAnswer{}).ok());
    // The suppression is not held by this fixture, so one caused by an earlier test could
    // otherwise affect this one.
    clear_powershell_suppression_for_testing();
    auto tunnel = testkit::FakeTunnel::install(managed_bin_dir());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error().message();
    tunnel_.emplace(std::move(*tunnel));
    identity_ = (machine_.path() / "Users" / "alice" / "AppData" / "Roaming" / "ai.corvane.vpn" /
                 "ziti-identity.json")
                    .string();
    ASSERT_TRUE(platform::create_dir_all(fs::path(identity_).parent_path()).ok());
    ASSERT_TRUE(platform::write_file(identity_, "{\"id\":1}").ok());
    // The form the control pipe hands over: the path as resolved (on Windows "\\?\C:\...").
    identity_ = platform::path_text(platform::canonical_path(identity_).value());

    dns_ = make_helper_dns({io_.get_executor(), &pool_});
    // Short limits keep the verifier's waiting for hosts from slowing each test. They are set
    // before the supervisor, which shares the same operations object, can start a verification.
    dns_.operations->verifier_services().timings.host_wait = 50ms;
    dns_.operations->verifier_services().timings.host_poll = 10ms;
    SupervisorDependencies deps;
    deps.runtime = {io_.get_executor(), &pool_};
    deps.dns_policy = dns_.policy;
    deps.dns = dns_.operations;
    supervisor_ = ZitiSupervisor::create(std::move(deps));
  }
  // GoogleTest calls this even when an ASSERT ended SetUp early, so supervisor_ may still be null.
  void TearDown() override {
    if (supervisor_) (void)run(supervisor_->stop_tunnel_locked());
    // Waits for work still on the pool before the members it may use are destroyed.
    pool_.join();
  }

  // Drives one coroutine to its end from ordinary test code. The result sits in an optional, so T
  // needs no default constructor. The wait is at most 2000 slices of 5 ms, about ten seconds, and
  // then it throws.
  template <typename T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this.
    io_.restart();
    for (int i = 0; i < 2000 && !out; ++i) io_.run_for(5ms);
    if (!out) throw std::runtime_error("task did not end in time");
    return std::move(*out);
  }

  asio::awaitable<Result<SupervisorStatus>> start() {
    // The guard lives in the coroutine's frame, so the lock is held until start_tunnel has
    // finished.
    auto lifecycle = co_await supervisor_->lifecycle_lock().lock();
    TunnelStartRequest request;
    request.identity_path = identity_;
    request.client_profile = (machine_.path() / "Users" / "alice").string();
    request.zet_bin = managed_tunnel_program_path().string();
    co_return co_await supervisor_->start_tunnel(request);
  }

  // Runs the io_context until the verification run has ended (bounded).
  void wait_for_verification() {
    io_.restart();
    for (int i = 0; i < 1000 && supervisor_->state().dns_verification_in_flight; ++i) io_.run_for(5ms);
  }

  fs::path journal() const { return helper_data_dir() / "resolvers.json"; }

  std::optional<platform::testing::OwnedObjectNamespace> objects_;
  // Declared before dns_ and supervisor_, as is the pool. Members are destroyed in reverse order,
  // so both outlive the objects that were given their executors.
  asio::io_context io_;
  asio::thread_pool pool_{4};
  HelperDns dns_;
  std::shared_ptr<ZitiSupervisor> supervisor_;
  std::optional<testkit::FakeTunnel> tunnel_;
  std::string identity_;
};

TEST_F(SupervisorDnsTest, StartInstallsJournaledRulesVerifiesAndStopRemovesOnlyTheHelpersRules) {
  const std::string domain(built_in_managed_domain());
  // Covers the same namespace as the helper's rule but carries another display name, so a removal
  // that went by suffix alone would delete it.
  put_rule(NrptSource::local, "{foreign}", {"." + domain}, "10.9.9.9", "Other VPN");

  auto started = run(start());
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(started->resolver_count, 1u);
  EXPECT_TRUE(verify_native_nrpt_rule(domain, "100.64.10.2"));
  EXPECT_EQ(platform::read_file_bounded(journal(), 4096).value_or(""),
            "{\"" + domain + "\":\"100.64.10.2\"}");

  // No intercepted host name: the installed plan stands for readiness.
  wait_for_verification();
  EXPECT_FALSE(supervisor_->state().dns_verification_in_flight);
  EXPECT_TRUE(supervisor_->state().dns_ready_flushed);
  EXPECT_GT(supervisor_->state().last_dns_verification, 0u);

  auto stopped = run(supervisor_->stop_tunnel_locked());
  ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  const auto rules = local_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].key_name, "{foreign}");
  EXPECT_FALSE(platform::path_exists(journal()));
}

TEST_F(SupervisorDnsTest, NetworkChangeSupersedesAVerificationAlreadyRunning) {
  auto started = run(start());
  ASSERT_TRUE(started.ok()) << started.error().message();
  // Lets the verification launched by the start finish, so that it cannot write to the state
  // prepared below.
  wait_for_verification();

  // A verification starts on the network as it is, the network changes before it reports.
  DnsVerifierStart verification;
  {
    SupervisorState& state = supervisor_->state();
    state.dns_ready_flushed = false;
    // Sets the state as it is when a run begins: no readiness yet, a new generation and the
    // in-flight flag up.
    state.dns_verification_generation = next_generation(state.dns_verification_generation);
    state.dns_verification_in_flight = true;
    // Copies the identifiers as they are now. The verifier reports with these values, so a later
    // change of generation makes its result recognisably old.
    verification = {state.pid, state.lifecycle_generation, state.dns_verification_generation, "100.64.10.2",
                    "100.64.10.1/24"};
  }
  bool changed = false;
  // Only queues the network change; it starts when the io_context runs. By then the verifier has
  // been launched with the old generation.
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await supervisor_->discard_readiness_evidence();
        changed = true;
      },
      asio::detached);
  dns_.operations->spawn_dns_verifier(supervisor_, verification);
  io_.restart();
  // Always runs the full 200 slices of 5 ms. That second is far longer than the 50 ms host wait,
  // which gives a late result time to arrive and be wrongly accepted.
  for (int i = 0; i < 200; ++i) io_.run_for(5ms);

  EXPECT_TRUE(changed);
  EXPECT_FALSE(supervisor_->state().dns_ready_flushed);
  // The change moved the generation on, so the old run can no longer mark DNS as ready.
  EXPECT_NE(supervisor_->state().dns_verification_generation, verification.verification_generation);
}

TEST_F(SupervisorDnsTest, BootRecoveryRemovesWhatACrashedRunLeftBehind) {
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "a.example", "100.64.10.2").ok());
  // The journal below does not name this suffix, so only the owner marker can lead the cleanup to
  // it.
  ASSERT_TRUE(install_native_nrpt_rule(powershell(), "stray.example", "100.64.10.2").ok());
  // Shares the journaled suffix but lacks the marker, so it must survive.
  put_rule(NrptSource::local, "{foreign}", {".a.example"}, "10.9.9.9", "Other VPN");
  ASSERT_TRUE(write_resolver_state_file(journal(), {{"a.example", "100.64.10.2"}}).ok());

  // Calls the policy directly; no tunnel is started in this test.
  auto recovered = dns_.policy->load_resolver_recovery_state();
  ASSERT_TRUE(recovered.ok()) << recovered.error().message();
  const auto rules = local_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].key_name, "{foreign}");
  EXPECT_FALSE(platform::path_exists(journal()));
}

}  // namespace
}  // namespace corvane::helper::dns
