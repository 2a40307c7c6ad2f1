// The real helper as a service of the machine's service manager (the system's on Windows, wine's
// under wine; the stand-in here), driven the way the product drives it: the client's elevated run
// of the shipped helper's --install, the control pipe answering the helper-client library from the
// service's process, the fake tunnel program supervised by it (readiness, the watchdog's restart
// of a killed tunnel, the stop), the name-resolution rules written into the registry and read
// back, the journal's recovery after the helper's process is killed, and the elevated
// --uninstall, after which nothing of the helper is left.
//
// Under wine the elevation consent cannot show: wine's PowerShell is a stub that runs no script,
// so the client's elevated run ends there and the client finds no service registered. The test
// shows that, then lets the fake PowerShell run the elevation script as Windows would after
// consent (the helper's own --install, elevated), which wine's service manager takes from there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_config/runtime_config.h"
#include "helper_client/helper_install.h"
#include "helper_client/helper_pipe_client.h"
#include "helper_client/helper_requests.h"
#include "helper_contracts/helper_paths.h"
#include "machine_fixture.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/name_resolution_policy.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/registry.h"
#include "platform/testing/eventually.h"
#include "platform/testing/wine.h"
#include "platform/user_accounts.h"
#include "testkit/fake_tunnel.h"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::eventually;

class HelperServiceRunTest : public testing::MachineFixture {
 protected:
  HelperServiceRunTest() {
    // The shipped component set beside the client: the real helper, the fake tunnel program,
    // the Wintun library.
    EXPECT_TRUE(fs::copy_file(CORVANE_HELPER_PATH, app_dir_ / std::string(kHelperExeName)));
    EXPECT_TRUE(testkit::FakeTunnel::install(app_dir_).ok());
    EXPECT_TRUE(platform::write_file(app_dir_ / std::string(kWintunName), "wintun").ok());
    // The system tools of the install and uninstall; PowerShell runs the elevation script and
    // takes the uninstall's process clean-up (the processes are checked here instead).
    EXPECT_TRUE(tools_->script_elevated_install().ok());
    EXPECT_TRUE(tools_
                    ->script("powershell.exe",
                             {{.args_include = {"Get-Process"}, .answer = {}},
                              {.args_include = {"-Command"}, .answer = {.run_elevation_script = true}}})
                    .ok());
    EXPECT_TRUE(
        tools_
            ->script("tasklist.exe", {},
                     testkit::FakeToolAnswer{
                         .stdout_text = "INFO: No tasks are running which match the specified criteria.\r\n"})
            .ok());
    remove_own_rules();
    identity_ = root_.path() / "Users" /
                platform::account_name_for_user_id(platform::current_user_id()).value() / "AppData" /
                "Roaming" / "ai.corvane.vpn" / "ziti-identity.dpapi";
    EXPECT_TRUE(platform::create_dir_all(identity_.parent_path()).ok());
    EXPECT_TRUE(platform::write_file(identity_, "{\"identity\":\"of the user\"}").ok());
  }
  ~HelperServiceRunTest() override { remove_own_rules(); }

  // The helper's own rules (on Windows the registry is the system's, whose other rules stay).
  static std::vector<platform::NrptRule> own_rules() {
    std::vector<platform::NrptRule> rules = platform::read_nrpt_rules(platform::NrptSource::local).value();
    std::erase_if(rules, [](const platform::NrptRule& rule) {
      return !rule.display_name.starts_with("Corvane-Ziti-");
    });
    return rules;
  }
  static void remove_own_rules() {
    auto root =
        platform::RegistryKey::open(platform::RegistryRoot::local_machine, platform::kLocalNrptRootPath);
    if (!root) return;
    for (const auto& rule : own_rules()) EXPECT_TRUE(root->delete_subkey_tree(rule.key_name).ok());
  }

  static Result<platform::ServiceHandle> service() {
    CORVANE_TRY(auto manager, platform::ServiceManager::connect());
    return manager.open_service(kHelperServiceName);
  }
  // The service's process once it runs and answers on the pipe from that process.
  std::uint32_t running_service(std::uint32_t other_than = 0) {
    std::uint32_t pid = 0;
    const bool answered = eventually(
        [&] {
          auto opened = service();
          if (!opened) return false;
          auto status = opened->query_status();
          if (!status || status->current_state != 4 || status->process_id == other_than) return false;
          auto reply = runtime_.run(helper_ipc_request_with_peer("status"));
          if (!reply || reply->server_pid != status->process_id) return false;
          pid = status->process_id;
          return true;
        },
        20ms);
    EXPECT_TRUE(answered) << "no running service answered on the pipe";
    return pid;
  }

  nlohmann::json start_tunnel() {
    auto reply = runtime_.run(start_tunnel_via_helper(
        {.zet_bin = std::string(kInstalledTunnelProgramText), .identity_path = identity_.string()}));
    EXPECT_TRUE(reply.ok()) << reply.error().message();
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  }
  static bool is_tunnel(std::uint32_t pid) {
    auto process = platform::query_process(pid);
    return process.ok() && process->image_name == "ziti-edge-tunnel.exe";
  }
  static bool ended(std::uint32_t pid) {
    return eventually([pid] { return !is_tunnel(pid); }, 20ms);
  }
  std::string helper_log() {
    return platform::read_file_bounded(helper::helper_data_dir() / "helper.log", 1 << 24).value_or("");
  }

  fs::path identity_;
  const std::string managed_domain_ = std::string(built_in_defaults().managed_domain);
};

TEST_F(HelperServiceRunTest, InstalledServiceSupervisesTheTunnelRecoversAfterAKillAndUninstallsCleanly) {
  ScopedHelperClientTimings patient(testing::patient_timings());

  if (platform::running_under_wine()) {
    // wine's own PowerShell in place of the fake: the client's elevated run stops there.
    const fs::path powershell = tools_->tool_path("powershell.exe");
    const fs::path fake = root_.path() / "fake-powershell.exe";
    const fs::path wine_powershell = fs::path(platform::get_env("windir").value_or("C:\\windows")) /
                                     "system32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    ASSERT_TRUE(platform::rename_file(powershell, fake).ok());
    ASSERT_TRUE(fs::copy_file(wine_powershell, powershell));
    auto stopped = runtime_.run(install_helper_service_elevated(*state_));
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(
        stopped.error().message(),
        "Service installation failed -the service was not registered. Try running the app as Administrator.")
        << "wine's PowerShell runs no script: Start-Process -Verb RunAs, the consent, is never reached";
    EXPECT_TRUE(platform::ServiceManager::connect()->open_service(kHelperServiceName).error().is_os(1060));
    ASSERT_TRUE(platform::remove_file(powershell).ok());
    ASSERT_TRUE(platform::rename_file(fake, powershell).ok());
  }

  // Installed through the client's elevated run of the shipped helper's --install.
  auto installed = runtime_.run(install_helper_service_elevated(*state_));
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  const fs::path program = installed_components_dir() / std::string(kHelperExeName);
  auto opened = service();
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto record = opened->query_config();
  ASSERT_TRUE(record.ok()) << record.error().message();
  EXPECT_EQ(record->config.binary_path, program.string());
  EXPECT_EQ(record->config.start_type, platform::service::kAutoStart);
  EXPECT_EQ(record->description, "Corvane VPN privileged helper — manages the Ziti tunnel and DNS policy");
  EXPECT_EQ(tools_->calls_of("sc.exe")->size(), 1u);
  EXPECT_EQ(tools_->calls_of("icacls.exe")->size(), 4u);
  const std::uint32_t first_service = running_service();

  // The tunnel program as the service starts it, ready, with the helper's rule in the registry
  // and the journal that recovers it.
  auto tunnel = testkit::FakeTunnel::install(installed_components_dir()).value();  // records its runs
  auto started = start_tunnel();
  ASSERT_EQ(started["running"], true) << started.dump();
  const auto first_tunnel = started["pid"].get<std::uint32_t>();
  std::vector<testkit::FakeTunnelRun> runs;
  (void)eventually(  // the program records its run as it starts
      [&] {
        runs = tunnel.runs().value();
        return !runs.empty();
      },
      20ms);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].pid, first_tunnel);
  EXPECT_EQ(runs[0].identity, platform::read_file_bounded(identity_, 1024).value());
  EXPECT_EQ(platform::query_process(first_tunnel)->parent_pid, first_service);
  std::vector<platform::NrptRule> rules = own_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].namespaces, std::vector<std::string>{"." + managed_domain_});
  EXPECT_EQ(rules[0].servers, "100.64.10.2");
  EXPECT_EQ(platform::read_file_bounded(helper::helper_data_dir() / "resolvers.json", 1024).value_or(""),
            "{\"" + managed_domain_ + "\":\"100.64.10.2\"}");

  // The watchdog starts a killed tunnel program again (after its first back-off, about 1 s).
  ASSERT_TRUE(platform::ProcessHandle::open(first_tunnel)->terminate().ok());
  ASSERT_TRUE(eventually(
      [&] {
        runs = tunnel.runs().value();
        return runs.size() == 2 && is_tunnel(runs[1].pid);
      },
      20ms))
      << runs.size() << " runs";
  const std::uint32_t second_tunnel = runs[1].pid;
  EXPECT_NE(second_tunnel, first_tunnel);

  // The stop ends it and removes the rule and the journal.
  auto stop = runtime_.run(helper_ipc_request("ziti_stop"));
  ASSERT_TRUE(stop.ok()) << stop.error().message();
  EXPECT_EQ(nlohmann::json::parse(*stop)["command_ok"], true) << *stop;
  EXPECT_TRUE(ended(second_tunnel));
  EXPECT_TRUE(own_rules().empty());
  EXPECT_FALSE(platform::path_exists(helper::helper_data_dir() / "resolvers.json"));

  // The helper's process is killed with a tunnel running: its rule and journal stay.
  started = start_tunnel();
  ASSERT_EQ(started["running"], true) << started.dump();
  const auto third_tunnel = started["pid"].get<std::uint32_t>();
  ASSERT_EQ(own_rules().size(), 1u);
  auto killed = platform::ProcessHandle::open(first_service).value();
  ASSERT_TRUE(killed.terminate().ok());
  ASSERT_TRUE(killed.wait_for_exit(10s).value_or(false));
#ifdef _WIN32
  EXPECT_TRUE(ended(third_tunnel)) << "the tunnel ends with the helper's job object";
#endif
  ASSERT_EQ(own_rules().size(), 1u);
  // A tunnel program of the helper's that runs outside its job, as one of an older helper would.
  platform::ProcessOptions left;
  left.program = helper::managed_tunnel_program_path();
  left.args = {"run", "--identity", identity_.string()};
  auto left_tunnel = platform::spawn_process(left);
  ASSERT_TRUE(left_tunnel.ok()) << left_tunnel.error().message();
  const auto left_pid = static_cast<std::uint32_t>(left_tunnel->pid());
  ASSERT_TRUE(eventually([&] { return is_tunnel(left_pid); }, 20ms));

  // Windows' manager starts the service again itself (its failure actions, the first after 5 s).
  // The stand-in's keeps failure actions without carrying them out, and wine's neither carries
  // them out nor notices the end (the service stays Running): there the test starts it.
#ifdef _WIN32
  const bool manager_restarts = !platform::running_under_wine();
#else
  const bool manager_restarts = false;
#endif
  if (!manager_restarts) {
    auto restarted = opened->start();
    ASSERT_TRUE(restarted.ok()) << restarted.error().message();
  }
  const std::uint32_t second_service = running_service(first_service);
  // The next start cleaned up before it answered: no rule, no journal, no tunnel left.
  EXPECT_TRUE(own_rules().empty());
  EXPECT_FALSE(platform::path_exists(helper::helper_data_dir() / "resolvers.json"));
  EXPECT_TRUE(ended(left_pid));
  EXPECT_TRUE(ended(third_tunnel));
  EXPECT_NE(helper_log().find("found 1 stale DNS resolver entries from prior helper run, cleaning up"),
            std::string::npos);

  // Uninstalled through the client's elevated run of --uninstall: nothing of the helper is left.
  ASSERT_TRUE(platform::remove_tree(installed_components_dir() / ".corvane-fake-tunnel").ok());
  auto last_service = platform::ProcessHandle::open(second_service).value();
  auto uninstalled = runtime_.run(uninstall_helper_service());
  ASSERT_TRUE(uninstalled.ok()) << uninstalled.error().message();
  EXPECT_TRUE(platform::ServiceManager::connect()->open_service(kHelperServiceName).error().is_os(1060));
  EXPECT_TRUE(last_service.wait_for_exit(10s).value_or(false)) << "the service's process ended";
  EXPECT_FALSE(platform::path_exists(helper::helper_data_dir()));
  EXPECT_TRUE(own_rules().empty());
  const std::vector<platform::ProcessEntry> processes = platform::snapshot_processes().value();
  for (const auto& process : processes) {
    EXPECT_NE(process.image_name, "ziti-edge-tunnel.exe") << process.pid;
    EXPECT_NE(process.image_name, std::string(kHelperExeName)) << process.pid;
  }
}

}  // namespace
}  // namespace corvane::client
