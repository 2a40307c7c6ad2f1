// The real corvane_vpn_helper's elevated runs against the service-manager stand-in and the fake
// system tools: --install from a staged component folder, then --uninstall and --reset.
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "control_pipe/testing/pipe_client.h"
#include "files/component_publication.h"
#include "helper_contracts/helper_paths.h"
#include "helper_dns/nrpt_rules.h"
#include "helper_dns/resolver_journal.h"
#include "helper_host/helper_main.h"
#include "helper_install/component_replacement.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/name_resolution_policy.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/service_machine.h"
#include "platform/testing/symlink.h"
#include "platform/testing/wine.h"
#include "supervisor/powershell_runner.h"
#include "supervisor/tunnel_identity_copy.h"
#include "supervisor/tunnel_processes.h"
#include "test_rules.h"
#include "testkit/fake_system_tools.h"
#include "testkit/fake_tunnel.h"

namespace corvane::helper {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests write this prefix, a decimal number and ";" into a file to make it declare a
// capability; a file without it declares none.
const std::string kMarker = "CORVANE_ZITI_WINDOWS_UNICODE_PATHS=";

// What one run of the helper left behind; code stays empty when the process did not end within the
// wait or waiting failed.
struct RunResult {
  std::optional<int> code;
  std::string out;
  std::string err;  // without the note of wine's missing failure-actions flag
  bool noted_wine_flag = false;
};

// Builds a machine of its own for each test: a temporary root, cleared environment, scripted
// system tools and a staging folder with the components. The helper then runs as a real child
// process and is judged by its exit code, exact output, files and service record.
class HelperInstallTest : public ::testing::Test {
 protected:
  HelperInstallTest() {
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    for (const char* name : {"SystemRoot", "ProgramData", "USERPROFILE", "APPDATA", "LOCALAPPDATA",
                             "USERNAME", "CORVANE_LOG", "TEMP", "TMP"}) {
      // Removed so that neither the test nor its child processes resolve folders or log settings
      // of the real account.
      env_.set(name, std::nullopt);
    }
    // The outputs are compared literally, so colour codes would break the comparisons.
    env_.set("NO_COLOR", "1");
    // The folders must exist before the fake tools are put into the system folder below.
    EXPECT_TRUE(platform::ensure_machine_layout().ok());
    platform::set_service_manager_timings_for_testing({10000ms, 10000ms, 10000ms});
    tools_.emplace(testkit::FakeSystemTools::install(platform::system32_dir()).value());
    // An empty argument list matches a call whatever its arguments. A test can script the same
    // tool again later to change its answer.
    EXPECT_TRUE(
        tools_->script("icacls.exe", {}, testkit::FakeToolAnswer{.stdout_text = "processed 1 files"}).ok());
    EXPECT_TRUE(tools_
                    ->script("sc.exe", {},
                             testkit::FakeToolAnswer{.stdout_text = "[SC] SetServiceObjectSecurity SUCCESS"})
                    .ok());
    EXPECT_TRUE(tools_->script("powershell.exe", {}, testkit::FakeToolAnswer{}).ok());
    // By default tasklist finds no process, so an uninstall sees no helper still running.
    EXPECT_TRUE(
        tools_
            ->script("tasklist.exe", {},
                     testkit::FakeToolAnswer{
                         .stdout_text = "INFO: No tasks are running which match the specified criteria.\r\n"})
            .ok());
    // The staged component folder: the helper program, the tunnel program, the Wintun library.
    EXPECT_TRUE(platform::create_dir_all(staging_).ok());
    // The staged copy carries another name and folder than the installed one; running it makes
    // --install place the components, running the installed program does not.
    installer_ = staging_ / "corvane_vpn_helper";
    EXPECT_TRUE(fs::copy_file(CORVANE_HELPER_PATH, installer_));
    tunnel_.emplace(testkit::FakeTunnel::install(staging_).value());
    EXPECT_TRUE(platform::write_file(staging_ / "wintun.dll", "wintun").ok());
    // Rules left by an earlier test would be counted by the ones that compare the rule list; the
    // destructor clears them for the same reason.
    testing::remove_test_rules();
  }
  ~HelperInstallTest() override {
    // Many tests end without a service, so each step is tried only if the one before succeeded,
    // and errors are dropped.
    if (auto manager = platform::ServiceManager::connect(); manager) {
      if (auto service = manager->open_service(kHelperServiceName); service) {
        (void)service->control(platform::service::kControlStop);
        // Waits up to about 5 s (500 times 10 ms) for state 1, stopped, so that the service
        // process is gone before its registration is removed.
        for (int i = 0; i < 500; ++i) {
          auto status = service->query_status();
          if (!status || status->current_state == 1) break;
          std::this_thread::sleep_for(10ms);
        }
        (void)service->remove();
      }
    }
    testing::remove_test_rules();
    platform::set_service_manager_timings_for_testing({});
  }

  // Runs a program to its end and collects its output. The streams go to files, which need no
  // reader, so the wait cannot be held up by a full pipe; truncating them means each result holds
  // the text of this run alone.
  RunResult run(const fs::path& program, std::vector<std::string> args) {
    auto out =
        platform::File::open(root_.path() / "out.txt", {.write = true, .create = true, .truncate = true});
    auto err =
        platform::File::open(root_.path() / "err.txt", {.write = true, .create = true, .truncate = true});
    platform::ProcessOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdout_mode = platform::StdioMode::file;
    options.stdout_file = out->native_handle();
    options.stderr_mode = platform::StdioMode::file;
    options.stderr_file = err->native_handle();
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child.ok()) << child.error().message();
    RunResult result;
    auto exit = child->wait_for(60s);
    // The outer result is the success of waiting, the inner one is empty after 60 s without an
    // exit; only a real exit fills code, so a timeout never compares equal to 0.
    if (exit.ok() && exit->has_value()) result.code = (*exit)->code;
    result.out = platform::read_file_bounded(root_.path() / "out.txt", 1 << 20).value_or("");
    result.err = platform::read_file_bounded(root_.path() / "err.txt", 1 << 20).value_or("");
    const std::string note = platform::kWineFailureActionsFlagNote;
    // Takes out every occurrence of the note and remembers that there was one, so the exact
    // comparisons of standard error hold with and without wine.
    for (auto at = result.err.find(note); at != std::string::npos; at = result.err.find(note)) {
      result.err.erase(at, note.size());
      result.noted_wine_flag = true;
    }
    return result;
  }

  // The server's pid and one reply line of a status request on the control pipe.
  std::pair<std::uint32_t, std::vector<std::string>> status_request() {
    // The loop lives only for this one request; run() returns when the coroutine is done, so get()
    // does not block.
    asio::io_context io;
    auto task = []() -> asio::awaitable<std::pair<std::uint32_t, std::vector<std::string>>> {
      // When the pipe cannot be opened, the pid is 0 and the only line is the error text, so a
      // failing comparison prints the cause.
      auto stream = platform::open_pipe(co_await asio::this_coro::executor, kControlPipeName);
      if (!stream)
        co_return std::pair<std::uint32_t, std::vector<std::string>>{0, {stream.error().message()}};
      (void)co_await stream->write_all("{\"cmd\":\"status\"}\n", 5s);
      auto replies = co_await helper::testing::read_replies(*stream, 1, 5s);
      // The pid comes from the connection itself and not from the reply, so the two can be checked
      // against each other.
      co_return std::pair<std::uint32_t, std::vector<std::string>>{stream->peer().pid, replies.lines};
    };
    auto future = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    return future.get();
  }

  // Gives one text per recorded call, its arguments joined by single spaces: {"sdset", "name"}
  // becomes "sdset name". If the record cannot be read, the error text is the only entry and shows
  // up in the failed comparison.
  std::vector<std::string> calls_of(std::string_view tool) {
    std::vector<std::string> out;
    auto recorded = tools_->calls_of(tool);
    if (!recorded) return {recorded.error().message()};
    const std::vector<testkit::FakeToolCall> calls = std::move(*recorded);
    for (const auto& call : calls) {
      std::string line;
      for (const auto& arg : call.args) line += (line.empty() ? "" : " ") + arg;
      out.push_back(line);
    }
    return out;
  }

  // Starts a tunnel program with a minimal identity and waits until the process table lists it
  // under its image name, at most about 1 s (200 times 5 ms), so that a run started next can find
  // it.
  platform::ChildProcess start_tunnel(const fs::path& program) {
    platform::ProcessOptions options;
    options.program = program;
    options.args = {"run", "--identity", (root_.path() / "identity.json").string()};
    EXPECT_TRUE(platform::write_file(root_.path() / "identity.json", "{}").ok());
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child.ok());
    for (int i = 0; i < 200; ++i) {
      auto entry = platform::query_process(static_cast<std::uint32_t>(child->pid()));
      if (entry && entry->image_name == "ziti-edge-tunnel.exe") break;
      std::this_thread::sleep_for(5ms);
    }
    return std::move(*child);
  }

  // Declared first because staging_ is initialised from it, and members are destroyed in reverse
  // order, so the folder goes last.
  platform::testing::ServiceMachine root_;
  platform::testing::ScopedEnv env_;
  std::optional<testkit::FakeSystemTools> tools_;
  fs::path staging_ = root_.path() / "Program Files" / "Corvane Zuro" / "binaries";
  fs::path installer_;
  std::optional<testkit::FakeTunnel> tunnel_;
};

TEST_F(HelperInstallTest, InstallsRegistersStartsAndUninstallsTheService) {
  // An earlier replacement died half-way: a Wintun library that did not exist before was published.
  const fs::path bin = managed_bin_dir();
  // Together with the marker's had_destination false, this file stands for one that the
  // interrupted run added, so undoing that run means deleting it.
  ASSERT_TRUE(platform::write_file(bin / "wintun.dll", "half-new").ok());
  ASSERT_TRUE(
      platform::write_file(bin / kComponentMarkerName, R"([{"name":"wintun.dll","had_destination":false}])")
          .ok());

  auto installed = run(installer_, {"--install"});
  const fs::path program = bin / "corvane-vpn-helper.exe";
  EXPECT_EQ(installed.code, 0) << installed.err;
  // The whole output is compared, so the order of the steps is fixed too: create, set the access
  // rule, start, and report success only when the control plane answers.
  EXPECT_EQ(installed.out, "Service executable path: " + program.string() +
                               "\n"
                               "Service created successfully.\n"
                               "Service DACL set (Interactive Users can query/start).\n"
                               "Starting service...\n"
                               "Service started and control plane is ready.\n"
                               "Service 'CorvaneVPNHelper' installed successfully.\n");

  // The components are in place, the interrupted replacement left nothing behind.
  std::vector<std::string> names;
  // Kept in a named variable: looping directly over value() of a temporary result could leave the
  // loop reading a destroyed list.
  const std::vector<platform::DirectoryEntry> entries = platform::list_directory(bin).value();
  for (const auto& entry : entries) names.push_back(entry.name);
  // An exact list, so a leftover marker, preserved copy or staged copy would fail here.
  EXPECT_EQ(names,
            (std::vector<std::string>{"corvane-vpn-helper.exe", "wintun.dll", "ziti-edge-tunnel.exe"}));
  EXPECT_EQ(platform::read_file_bounded(bin / "wintun.dll", 100).value_or(""), "wintun");
  EXPECT_EQ(platform::file_metadata(bin)->mode & 0777, 0755u);
  EXPECT_EQ(platform::file_metadata(helper_data_dir())->mode & 0777, 0755u);

  // Registered with its description, failure actions and access rule.
  auto manager = platform::ServiceManager::connect().value();
  auto service = manager.open_service(kHelperServiceName).value();
  const platform::ServiceRecord record = service.query_config().value();
  EXPECT_EQ(record.config.display_name, "Corvane VPN Helper");
  // The service runs the installed copy, not the staged program that did the installing.
  EXPECT_EQ(record.config.binary_path, program.string());
  EXPECT_EQ(record.config.start_type, platform::service::kAutoStart);
  EXPECT_EQ(record.description, "Corvane VPN privileged helper — manages the Ziti tunnel and DNS policy");
  // wine's manager cannot report failure actions and does not know their flag: the install
  // notes that on standard error and goes on.
  EXPECT_EQ(installed.noted_wine_flag, platform::running_under_wine());
  if (!platform::running_under_wine()) {
    EXPECT_EQ(record.failure_actions.reset_period_s, 3600u);
    std::vector<std::uint32_t> delays;
    for (const auto& action : record.failure_actions.actions) {
      EXPECT_EQ(action.type, platform::service::kActionRestart);
      // Delays are stored in milliseconds and compared in seconds, so 5000 ms is expected as 5.
      delays.push_back(action.delay_ms / 1000);
    }
    EXPECT_EQ(delays, (std::vector<std::uint32_t>{5, 10, 30, 60, 120, 300, 600, 900}));
    EXPECT_TRUE(record.failure_actions_on_non_crash_failures);
  }
  // The rule gives interactive users (IU) just LC and RP, query status and start; stopping or
  // changing the service stays with the system account (SY) and administrators (BA).
  EXPECT_EQ(calls_of("sc.exe"),
            std::vector<std::string>{
                "sdset CorvaneVPNHelper "
                "D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)"});
  // Inherited entries are dropped. The system account and administrators get full control, users
  // read and execute, and (OI)(CI) passes each grant on to files and subfolders.
  const std::string grants =
      " /inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F *S-1-5-32-545:(OI)(CI)RX";
  // The order counts as well: the data folder before the bin folder inside it, and for each one
  // the owner before the grants.
  EXPECT_EQ(calls_of("icacls.exe"),
            (std::vector<std::string>{helper_data_dir().string() + " /setowner *S-1-5-32-544",
                                      helper_data_dir().string() + grants,
                                      bin.string() + " /setowner *S-1-5-32-544", bin.string() + grants}));

  // Running, and the control pipe answers from the service's own process.
  const auto status = service.query_status().value();
  // State 4 is "running"; the same number is checked again after the failed update.
  EXPECT_EQ(status.current_state, 4u);
  auto [server_pid, lines] = status_request();
  // Equal pids show that the pipe is served by the registered service and not by the installer or
  // a leftover process.
  EXPECT_EQ(server_pid, status.process_id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"status":"idle","helper_pid":)" + std::to_string(status.process_id) + "}");

  // An update whose access rule fails stops the running service, keeps it registered and
  // starts it again.
  ASSERT_TRUE(
      tools_
          ->script("sc.exe", {},
                   testkit::FakeToolAnswer{.exit_code = 5, .stderr_text = "[SC] OpenService FAILED 5:"})
          .ok());
  auto failed = run(installer_, {"--install"});
  EXPECT_EQ(failed.code, 1);
  // The tool's standard output comes before its standard error in the message. Here the first is
  // empty, which leaves two spaces after the colon.
  EXPECT_EQ(failed.err,
            "Error: Failed to set required Windows service DACL (exit=exit code: 5):  [SC] OpenService "
            "FAILED 5:\n");
  EXPECT_NE(failed.out.find("Service already exists, updating configuration...\n"), std::string::npos)
      << failed.out;
  const auto restarted = service.query_status().value();
  EXPECT_EQ(restarted.current_state, 4u);
  // A new pid shows that the service was really stopped and started again, not just left running.
  EXPECT_NE(restarted.process_id, status.process_id);
  EXPECT_EQ(status_request().first, restarted.process_id);

  // Installing from the installed copy itself goes straight to the registration.
  ASSERT_TRUE(tools_->script("sc.exe", {}, testkit::FakeToolAnswer{}).ok());
  // Forgets the calls of the first two runs, so the empty icacls list below speaks for this run
  // alone.
  ASSERT_TRUE(tools_->clear_calls().ok());
  auto again = run(program, {"--install"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Service executable path: " + program.string() +
                           "\n"
                           "Service already exists, updating configuration...\n"
                           "Service DACL set (Interactive Users can query/start).\n"
                           "Starting service...\n"
                           "Service started and control plane is ready.\n"
                           "Service 'CorvaneVPNHelper' installed successfully.\n");
  // No permission call is made, because running from the installed copy skips placing the
  // components and securing their folders.
  EXPECT_EQ(calls_of("icacls.exe"), std::vector<std::string>{});

  // Uninstall: no service, none of the helper's files, no helper folder.
  auto removed = run(installer_, {"--uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Service 'CorvaneVPNHelper' uninstalled successfully.\n");
  auto gone = manager.open_service(kHelperServiceName);
  ASSERT_FALSE(gone.ok());
  // 1060 is the Windows error for a service that does not exist; another failure to open it would
  // not pass.
  EXPECT_TRUE(gone.error().is_os(1060));
  EXPECT_FALSE(platform::path_exists(helper_data_dir()));
}

TEST_F(HelperInstallTest, RefusesALowerCapabilityOrAForeignOwnedFolder) {
  // The installed tunnel program declares more than the bundled one.
  const fs::path bin = managed_bin_dir();
  // 4294967295 is the largest 32-bit unsigned value, so the installed program declares more than a
  // bundled one with a smaller number.
  ASSERT_TRUE(platform::write_file(bin / "ziti-edge-tunnel.exe", kMarker + "4294967295;").ok());
  auto refused = run(installer_, {"--install"});
  EXPECT_EQ(refused.code, 1);
  // rfind with position 0 tests for a prefix, which leaves the bundled capability number at the
  // end of the message open.
  EXPECT_EQ(refused.err.rfind("Error: refusing to downgrade installed Ziti Unicode path capability "
                              "4294967295 to bundled capability ",
                              0),
            0u)
      << refused.err;
  // Nothing was printed and no service exists, so the refusal came before the registration began.
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(platform::ServiceManager::connect()->open_service(kHelperServiceName).error().is_os(1060));
  // Takes the higher capability away again, otherwise the next installs would be refused for the
  // same reason.
  ASSERT_TRUE(platform::remove_file(bin / "ziti-edge-tunnel.exe").ok());

#ifndef _WIN32
  // A bin folder that an unprivileged account owns is refused before anything is placed (Linux
  // only: wine does not keep a file's owner).
  ASSERT_EQ(::chown(bin.c_str(), 65534, 65534), 0);
  refused = run(installer_, {"--install"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Error: Failed to secure helper binary directory: refusing to use helper folder " +
                             bin.string() + ": owned by a non-administrator account\n");
  // The missing program shows that the owner is checked before components are copied. The
  // ownership is then given back to root so that the following steps reach their own errors.
  EXPECT_FALSE(platform::path_exists(bin / "corvane-vpn-helper.exe"));

  // A bundled tunnel program without the capability.
  ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0);
#endif
  // Overwrites the staged tunnel program with a text that has no capability marker.
  ASSERT_TRUE(platform::write_file(staging_ / "ziti-edge-tunnel.exe", "no marker").ok());
  refused = run(installer_, {"--install"});
  EXPECT_EQ(refused.err, "Error: Ziti sidecar lacks required Windows Unicode path capability 1: " +
                             (staging_ / "ziti-edge-tunnel.exe").string() +
                             "; repair or upgrade Corvane Zuro\n");
  // A missing Wintun library, after the tunnel program was found.
  ASSERT_TRUE(platform::remove_file(staging_ / "wintun.dll").ok());
  // The staged tunnel program still has no marker, yet the message is about the library: the
  // library is looked for before the capability is checked.
  refused = run(installer_, {"--install"});
  EXPECT_EQ(refused.err, "Error: Bundled Windows companion wintun.dll was not found\n");
}

// Covers the clean-up without a registered service. Each resource of the helper has a foreign
// twin, a tunnel process and a name-resolution rule, and only the helper's own may go.
TEST_F(HelperInstallTest, ResetEndsOnlyTheHelpersOwnTunnelAndCleansWithoutAService) {
  // Both tunnels run under the same image name; only the folder they were started from tells the
  // helper's own from the other.
  auto owned_tunnel = testkit::FakeTunnel::install(managed_bin_dir()).value();
  ASSERT_TRUE(platform::write_file(helper_data_dir() / "helper.log", "old log").ok());
  ASSERT_TRUE(platform::write_file(helper_data_dir() / "helper.log.1", "older log").ok());
  // The identity copy of a tunnel whose helper was killed.
  ASSERT_TRUE(platform::create_dir_all(tunnel_identity_dir()).ok());
  ASSERT_TRUE(
      platform::write_file(tunnel_identity_dir() / "identity-0b0a7a4e-3c4f-4d53-9d0e-6a1f0c2b9e11.json", "{}")
          .ok());
  auto mine = start_tunnel(owned_tunnel.program());
  auto foreign = start_tunnel(tunnel_->program());
  // A name-resolution rule the helper installed and journaled, and another program's rule.
  ASSERT_TRUE(tools_->emulate_nrpt_cmdlets().ok());
  // The cmdlets have to be emulated first, since installing the rule goes through PowerShell. The
  // journal written next names the same domain and address.
  ASSERT_TRUE(
      dns::install_native_nrpt_rule([](std::string_view script) { return run_powershell_bounded(script); },
                                    "a.example", "100.64.10.2")
          .ok());
  ASSERT_TRUE(
      dns::write_resolver_state_file(helper_data_dir() / "resolvers.json", {{"a.example", "100.64.10.2"}})
          .ok());
  {
    // The inner block closes the registry key before the rules are counted and the helper runs.
    auto rule = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                              std::string(platform::kLocalNrptRootPath) + "\\{foreign}");
    ASSERT_TRUE(rule.ok());
    // Names the same domain as the helper's rule but has another key and server, so removing rules
    // by domain alone would take this one too.
    ASSERT_TRUE(rule->set_value("Name", platform::RegistryValue::multi_string_value({".a.example"})).ok());
    ASSERT_TRUE(rule->set_value("GenericDNSServers", platform::RegistryValue::string_value("10.9.9.9")).ok());
  }
  // Confirms that both rules exist beforehand; otherwise the single rule left after the reset
  // would prove nothing.
  ASSERT_EQ(testing::test_rules().size(), 2u);

  auto reset = run(installer_, {"--reset"});
  EXPECT_EQ(reset.code, 0) << reset.err;
  EXPECT_EQ(reset.out,
            "Service is already absent; cleaning residual resources.\n"
            "Service 'CorvaneVPNHelper' uninstalled successfully.\n");
  // A value means that the process has exited. For the foreign tunnel try_wait gives no value, so
  // that one is still running.
  auto ended = mine.wait_for(5s);
  EXPECT_TRUE(ended.ok() && ended->has_value());
  EXPECT_FALSE(foreign.try_wait().value().has_value());
  EXPECT_TRUE(list_owned_tunnel_processes().value().empty());
  const std::vector<platform::NrptRule> rules = testing::test_rules();
  ASSERT_EQ(rules.size(), 1u);
  // Checked by key name, since the domain is the same in both rules.
  EXPECT_EQ(rules[0].key_name, "{foreign}");
  EXPECT_FALSE(platform::path_exists(helper_data_dir() / "resolvers.json"));
  EXPECT_FALSE(platform::path_exists(managed_tunnel_program_path().parent_path() / "ziti-edge-tunnel.exe"));
  EXPECT_FALSE(platform::path_exists(helper_data_dir() / "helper.log"));
  EXPECT_FALSE(platform::path_exists(tunnel_identity_dir())) << "the identity copy went, and its folder";
  // Files the helper does not list stay, and their folder with them.
  EXPECT_TRUE(platform::path_exists(helper_data_dir() / "helper.log.1"));
  // The helper's other processes are ended by image, never the uninstaller itself.
  auto powershell = calls_of("powershell.exe");
  ASSERT_FALSE(powershell.empty());
  EXPECT_NE(
      powershell[0].find(
          "Get-Process -Name 'corvane-vpn-helper' -ErrorAction SilentlyContinue | Where-Object { $_.Id -ne "),
      std::string::npos);
  // No taskkill call was made, so the tunnel was ended by other means than killing by image name,
  // which would have hit the foreign one too.
  EXPECT_EQ(calls_of("taskkill.exe"), std::vector<std::string>{});
  (void)foreign.kill();
  (void)foreign.wait();
}

// The final content of a successful install is the staged one whether an interrupted replacement
// was rolled back first or simply overwritten; an install that fails after the rollback shows
// which one happened.
TEST_F(HelperInstallTest, AnInterruptedReplacementIsRolledBackBeforeTheNewOneStages) {
  const fs::path bin = managed_bin_dir();
  // The interrupted run had published a new Wintun library over an existing one.
  ASSERT_TRUE(platform::write_file(bin / "wintun.dll", "half-new").ok());
  // The preserved copy is the library as it was before the interrupted run. With had_destination
  // true, the rollback has to put it back in place of the half-new file.
  ASSERT_TRUE(platform::write_file(bin / preserved_component_name("wintun.dll"), "wintun-previous").ok());
  ASSERT_TRUE(
      platform::write_file(bin / kComponentMarkerName, R"([{"name":"wintun.dll","had_destination":true}])")
          .ok());
  // Something in the way of the new staged copy makes this install fail after the rollback.
  ASSERT_TRUE(platform::create_dir_all(bin / staged_component_name("wintun.dll") / "obstacle").ok());

  // The staged copy's path is taken by a folder that is not empty, so this run fails after the
  // rollback and before it publishes anything.
  auto failed = run(installer_, {"--install"});
  EXPECT_EQ(failed.code, 1);
  // The content decides: "wintun-previous" means that the rollback ran, "half-new" would mean that
  // it was left out. The preserved copy and the marker are used up by it.
  EXPECT_EQ(platform::read_file_bounded(bin / "wintun.dll", 100).value_or(""), "wintun-previous");
  EXPECT_FALSE(platform::path_exists(bin / preserved_component_name("wintun.dll")));
  EXPECT_FALSE(platform::path_exists(bin / kComponentMarkerName));
}

// Unlike the update in the first test, where the service existed before and was kept, this run
// created the service itself and so has to take it away again.
TEST_F(HelperInstallTest, AServiceCreatedByAFailedInstallIsRemovedAgain) {
  ASSERT_TRUE(
      tools_
          ->script("sc.exe", {},
                   testkit::FakeToolAnswer{.exit_code = 1, .stdout_text = "Zugriff verweigert f\xC3\xBCr sc"})
          .ok());
  auto failed = run(installer_, {"--install"});
  EXPECT_EQ(failed.code, 1);
  // The tool's text is quoted as UTF-8, not cut down to ASCII.
  EXPECT_EQ(failed.err,
            "Error: Failed to set required Windows service DACL (exit=exit code: 1): Zugriff verweigert "
            "f\xC3\xBCr sc \n");
  // The creation line proves that the service did exist for a moment, so its absence below comes
  // from a removal and not from an early failure.
  EXPECT_NE(failed.out.find("Service created successfully.\n"), std::string::npos);
  EXPECT_TRUE(platform::ServiceManager::connect()->open_service(kHelperServiceName).error().is_os(1060));
  // The placed components stay: the replacement itself was complete.
  EXPECT_TRUE(platform::path_exists(managed_bin_dir() / "corvane-vpn-helper.exe"));
}

// An uninstall that cannot learn whether the helper still runs stops with the tool's error. The
// tool printed nothing on standard output, hence the two spaces after the colon.
TEST_F(HelperInstallTest, ATasklistFailureEndsTheUninstall) {
  ASSERT_TRUE(tools_
                  ->script("tasklist.exe", {},
                           testkit::FakeToolAnswer{.exit_code = 2, .stderr_text = "ERROR: denied"})
                  .ok());
  auto failed = run(installer_, {"--uninstall"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.err,
            "Error: Process query for corvane-vpn-helper.exe failed (exit=exit code: 2):  ERROR: denied\n");
}

// The uninstall runs as the system account, and a user may have made the helper's folder, its
// "bin" or its identity folder first: as a link to someone else's files, or as a folder of their
// own. Nothing is removed through such a link or in such a folder, the rest is cleaned as usual,
// and the run says what it left.
TEST_F(HelperInstallTest, TheUninstallRemovesNothingThroughAPlantedLinkOrInAForeignFolder) {
  CORVANE_SKIP_UNDER_WINE(platform::testing::kNoLinksUnderWine);
  const fs::path data = helper_data_dir();
  // Where a planted link leads: an ordinary user's folder, outside everything the helper owns.
  const fs::path outside = root_.path() / "Users" / "mallory" / "Documents";
  const std::vector<std::string> data_files = {std::string(kPidMarkerName), std::string(kStatusFileName),
                                               std::string(kResolverJournalName),
                                               std::string(kHelperLogName)};
  const std::vector<std::string> bin_files = {
      std::string(kHelperImageName), std::string(kManagedTunnelProgramName), std::string(kWintunLibraryName)};
  // Has the form of a real identity copy, so the uninstall would pick it for removal if it looked
  // into the folder.
  const std::string copy = "identity-0b0a7a4e-3c4f-4d53-9d0e-6a1f0c2b9e11.json";
  // What each planted folder holds, by the names the uninstall removes.
  auto contents_of = [&](const std::string& planted) {
    std::vector<fs::path> files;
    if (planted.empty() || planted == "bin") {
      for (const auto& name : bin_files)
        files.push_back(planted.empty() ? fs::path("bin") / name : fs::path(name));
    }
    if (planted.empty() || planted == std::string(kTunnelIdentityFolderName))
      files.push_back(planted.empty() ? fs::path(std::string(kTunnelIdentityFolderName)) / copy
                                      : fs::path(copy));
    if (planted.empty()) files.insert(files.end(), data_files.begin(), data_files.end());
    return files;
  };
  // Three link cases run everywhere; the two ownership cases are added where chown has an effect.
  const struct {
    std::string planted;  // the folder in data that is planted ("" the data folder itself)
    bool link;            // a link to a user's folder; otherwise a folder another account owns
    std::string reason;
  } cases[] = {
      {"", true, "a link"},
      {"bin", true, "a link"},
      {std::string(kTunnelIdentityFolderName), true, "a link"},
#ifndef _WIN32  // wine and Windows keep no owner that chown gives
      {"", false, "owned by another account"},
      {"bin", false, "owned by another account"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("planted: " + (c.planted.empty() ? std::string("the helper folder") : c.planted) +
                 (c.link ? " as a link" : " of another account"));
    std::error_code ignored;
    // Each case starts from nothing. remove_all deletes a link itself and does not follow it, so
    // the outside folder needs a call of its own.
    fs::remove_all(data, ignored);
    fs::remove_all(outside, ignored);
    const fs::path planted = c.planted.empty() ? data : data / c.planted;
    // Where the files really lie: behind the link, or in the planted folder itself.
    const fs::path holder = c.link ? outside : planted;
    // When the data folder itself is planted it must not be created here, because its path has to
    // stay free for the link.
    if (!c.planted.empty()) {
      ASSERT_TRUE(platform::create_dir_all(data).ok());
      for (const auto& name : data_files) ASSERT_TRUE(platform::write_file(data / name, "helper").ok());
    }
    const std::vector<fs::path> files = contents_of(c.planted);
    for (const auto& file : files) {
      ASSERT_TRUE(platform::create_dir_all((holder / file).parent_path()).ok());
      // The text "keep" marks files that must survive, "helper" above marks those that must go.
      ASSERT_TRUE(platform::write_file(holder / file, "keep").ok());
    }
    if (c.link) {
      // Made after the files were written into its target, so the helper finds a filled folder
      // behind it.
      ASSERT_TRUE(platform::testing::make_symlink(outside, planted));
    } else {
#ifndef _WIN32
      // Only the folder changes its owner, not the files in it, so the folder's owner alone has to
      // be enough for leaving it. Giving a folder to another account needs root.
      ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
#endif
    }

    auto removed = run(installer_, {"--uninstall"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    // The run succeeds although something was left. The line about the network clean-up appears
    // only when the data folder itself is planted, since the resolver journal lies there.
    EXPECT_EQ(removed.out,
              "Service is already absent; cleaning residual resources.\n"
              "Left folder " +
                  planted.string() + " in place, nothing in it removed: " + c.reason + "\n" +
                  (c.planted.empty() ? "Skipped the network clean-up: its resolver journal is in the "
                                       "folder left in place.\n"
                                     : "") +
                  "Service 'CorvaneVPNHelper' uninstalled successfully.\n");
    // Read through the real place and not through the link. A missing file reads as "gone", which
    // names the problem in the failed comparison.
    for (const auto& file : files)
      EXPECT_EQ(platform::read_file_bounded(holder / file, 16).value_or("gone"), "keep") << file;
    // The helper's own files around the planted folder are removed all the same.
    if (!c.planted.empty()) {
      // Shows that a planted subfolder does not stop the clean-up of the data folder around it.
      for (const auto& name : data_files) EXPECT_FALSE(platform::path_exists(data / name)) << name;
    }
  }
}

TEST_F(HelperInstallTest, TheWatchdogEndsAHungElevatedRunWith124) {
  // A tasklist call that never returns holds the reset up until the time budget is spent.
  ASSERT_TRUE(tools_->script("tasklist.exe", {}, testkit::FakeToolAnswer{.hang = true}).ok());
  // The statement runs in a child process, because the watchdog ends the whole process. If
  // install_service returned instead, exit(0) would give code 0 and fail the test. The budget of
  // 300 ms is printed in whole seconds, hence "0 seconds", and the network recovery is replaced by
  // one that does nothing.
  EXPECT_EXIT(
      {
        ElevatedRunSettings settings;
        settings.budget = 300ms;
        settings.network_recovery = [] { return Status{}; };
        (void)install_service(HelperMode::Reset, settings);
        std::exit(0);
      },
      ::testing::ExitedWithCode(124), "Elevated helper operation exceeded 0 seconds; terminating safely\n");
}

}  // namespace
}  // namespace corvane::helper
