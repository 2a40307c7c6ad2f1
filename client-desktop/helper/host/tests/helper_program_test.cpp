// The real corvane_vpn_helper program, started with its own machine root and pipe namespace:
// standalone and service runs, takeover, the marker files, identity binding, shutdown, and the
// name-resolution policy around tunnel starts and stops.
//
// A tunnel start makes the helper ask the tunnel's DNS server (100.64.10.2:53) and resolve the
// intercepted host names through the name-resolution policy, which points at the same server.
// Tests outside a network namespace therefore script no intercepted host name and ask for no
// tunnel status while the tunnel runs, so that no datagram leaves the machine; the test that
// checks the DNS traffic runs the helper and the fake tunnel in a network namespace of its own
// with the tunnel range on a dummy interface.
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app_context/app_context.h"
#include "control_pipe/testing/pipe_client.h"
#include "helper_contracts/helper_paths.h"
#include "helper_dns/resolver_journal.h"
#include "helper_dns/resolver_plan.h"
#include "helper_host/service_runtime.h"
#include "platform/canonical_path.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/name_resolution_policy.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/testing/eventually.h"
#include "platform/testing/program_run.h"
#ifndef _WIN32
#include "platform/testing/killed_writer.h"
#endif
#include "platform/testing/scoped_env.h"
#include "platform/testing/service_machine.h"
#include "platform/testing/wine.h"
#include "platform/user_accounts.h"
#include "supervisor/tunnel_identity_copy.h"
#include "test_rules.h"
#include "testkit/fake_system_tools.h"
#include "testkit/fake_tunnel.h"

namespace corvane::helper {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using helper::testing::Conversation;

// A path as a JSON string: a Windows path's separators are escaped.
std::string json_text(const std::filesystem::path& path) {
  return nlohmann::json(platform::path_text(path)).dump();
}

class HelperProgramTest : public ::testing::Test {
 protected:
  HelperProgramTest() {
    env_.set(std::string(platform::kMachineRootVariable), root_.path().string());
    for (const char* name :
         {"SystemRoot", "ProgramData", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "USERNAME", "CORVANE_LOG"}) {
      env_.set(name, std::nullopt);
    }
    env_.set("NO_COLOR", "1");
    platform::set_service_manager_timings_for_testing({10000ms, 10000ms, 10000ms});
    testing::remove_test_rules();
    io_thread_ = std::thread([this] { io_.run(); });
  }
  ~HelperProgramTest() override {
    for (auto& child : children_) {
      if (child.running()) {
        (void)child.kill();
        (void)child.wait();
      }
    }
    work_.reset();
    io_.stop();
    io_thread_.join();
    testing::remove_test_rules();
    platform::set_service_manager_timings_for_testing({});
  }

  platform::ChildProcess& start_helper(std::vector<std::string> args, bool capture_stderr = false,
                                       std::filesystem::path program = CORVANE_HELPER_PATH) {
    platform::ProcessOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.stderr_mode = capture_stderr ? platform::StdioMode::pipe : platform::StdioMode::null;
    auto child = platform::spawn_process(options);
    EXPECT_TRUE(child.ok()) << child.error().message();
    children_.push_back(std::move(*child));
    return children_.back();
  }

  Conversation converse(std::string request, std::size_t want = 1, std::chrono::milliseconds timeout = 5s) {
    auto task = [](std::string r, std::size_t w,
                   std::chrono::milliseconds t) -> asio::awaitable<std::optional<Conversation>> {
      co_return co_await helper::testing::converse(std::move(r), w, t);
    };
    return std::move(*asio::co_spawn(io_, task(std::move(request), want, timeout), asio::use_future).get());
  }

  // Waits until a helper answers "status"; its helper_pid. The bound leaves room for wine's
  // dispatcher call, which in a process the service manager did not start fails only after 10 s
  // (Windows: at once).
  std::string wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto reply = converse(R"({"cmd":"status"})"
                            "\n",
                            1, 1s);
      if (reply.lines.size() == 1) return reply.lines[0];
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the helper never answered";
    return {};
  }

  std::optional<std::string> read(const std::filesystem::path& path) {
    auto text = platform::read_file_bounded(path, 1 << 24);
    if (!text) return std::nullopt;
    return *text;
  }

  std::string idle_reply(int pid) { return R"({"status":"idle","helper_pid":)" + std::to_string(pid) + "}"; }

  std::filesystem::path user_identity(std::string_view user, std::string_view relative) {
    auto file = root_.path() / "Users" / std::string(user) / std::string(relative);
    EXPECT_TRUE(platform::create_dir_all(file.parent_path()).ok());
    EXPECT_TRUE(platform::write_file(file, "{}").ok());
    return file;
  }

  std::string own_identity_start_request() {
    auto own = user_identity(*platform::account_name_for_user_id(platform::current_user_id()),
                             "AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi");
    return R"({"cmd":"ziti_start","zet_bin":"C:\\ProgramData\\corvane-vpn\\bin\\ziti-edge-tunnel.exe",)"
           R"("identity_path":)" +
           json_text(own) + "}\n";
  }

  static std::string managed_domain() { return std::string(dns::built_in_managed_domain()); }
  static std::vector<platform::NrptRule> local_rules() { return testing::test_rules(); }
  // A rule of another program for the managed domain's own namespace.
  static void put_foreign_rule() {
    auto rule = platform::RegistryKey::create(platform::RegistryRoot::local_machine,
                                              std::string(platform::kLocalNrptRootPath) + "\\{foreign}");
    ASSERT_TRUE(rule.ok());
    ASSERT_TRUE(
        rule->set_value("Name", platform::RegistryValue::multi_string_value({"." + managed_domain()})).ok());
    ASSERT_TRUE(rule->set_value("GenericDNSServers", platform::RegistryValue::string_value("10.9.9.9")).ok());
    ASSERT_TRUE(rule->set_value("DisplayName", platform::RegistryValue::string_value("Other VPN")).ok());
  }
  // The helper's rule for the managed domain, as the name-resolution policy holds it.
  static void expect_own_rule(const platform::NrptRule& rule) {
    EXPECT_TRUE(std::regex_match(
        rule.key_name,
        std::regex(R"(\{[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\})")))
        << rule.key_name;
    EXPECT_EQ(rule.namespaces, std::vector<std::string>{"." + managed_domain()});
    EXPECT_EQ(rule.servers, "100.64.10.2");
    EXPECT_EQ(rule.display_name, "Corvane-Ziti-" + managed_domain());
    EXPECT_EQ(rule.comment, "Corvane Zuro managed Ziti DNS");
  }
  static void expect_only_foreign_rule() {
    const auto rules = local_rules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].key_name, "{foreign}");
  }
  // "ziti_stop" with another program's rule for the managed namespace in place: the stop
  // succeeds and removes the helper's rule only.
  void stop_keeping_foreign_rule() {
    put_foreign_rule();
    auto stopped = converse(R"({"cmd":"ziti_stop"})"
                            "\n",
                            1, 20s);
    ASSERT_EQ(stopped.lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(stopped.lines[0])["command_ok"], true) << stopped.lines[0];
    expect_only_foreign_rule();
  }
  static bool is_tunnel_process(std::uint32_t pid) {
    auto process = platform::query_process(pid);
    return process.ok() && process->image_name == "ziti-edge-tunnel.exe";
  }

  platform::testing::ServiceMachine root_;
  platform::testing::ScopedEnv env_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread io_thread_;
  std::deque<platform::ChildProcess> children_;  // stable references
};

// "--help" and "--version" are answered at once, and a flag the helper does not take (a mode
// flag mistyped among them) is refused: neither starts the service, the daemon nor an install.
TEST_F(HelperProgramTest, HelpVersionAndUnknownFlagsAreAnsweredWithoutRunningAMode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {{"--help"},
            0,
            "Usage: corvane-vpn-helper.exe [--install | --uninstall | --reset | --standalone]\n",
            ""},
           {{"--install", "-h"}, 0, "Usage: corvane-vpn-helper.exe", ""},
           {{"--version"}, 0, "corvane-vpn-helper " + std::string(client::kAppVersion) + "\n", ""},
           {{"--INSTALL"}, 2, "", "error: unknown flag '--INSTALL'\n\nUsage: corvane-vpn-helper.exe"},
           {{"--install", "--install=1"}, 2, "", "error: unknown flag '--install=1'\n\nUsage:"},
       }) {
    const auto run = platform::testing::run_program(CORVANE_HELPER_PATH, c.args, "", 20s);
    EXPECT_EQ(run.exit_code, c.code) << c.args.back();
    EXPECT_TRUE(run.out.starts_with(c.out)) << c.args.back() << ": " << run.out;
    EXPECT_TRUE(run.err.starts_with(c.err)) << c.args.back() << ": " << run.err;
  }
  EXPECT_FALSE(platform::path_exists(helper_data_dir())) << "a mode ran";
}

TEST_F(HelperProgramTest, ZitiStartAndStopRunTheManagedTunnelProgramThroughThePipe) {
  env_.set("HTTPS_PROXY", "http://proxy.invalid:3128");
  env_.set("all_proxy", "socks5://proxy.invalid:1080");
  env_.set("CORVANE_KEEP_ME", "kept");
  auto tunnel = testkit::FakeTunnel::install(managed_bin_dir()).value();
  auto& helper = start_helper({"--standalone"});
  ASSERT_EQ(wait_ready(), idle_reply(helper.pid()));
  auto own = user_identity(*platform::account_name_for_user_id(platform::current_user_id()),
                           "AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi");
  const std::string start =
      R"({"cmd":"ziti_start","zet_bin":"C:\\ProgramData\\corvane-vpn\\bin\\ziti-edge-tunnel.exe",)"
      R"("identity_path":)" +
      json_text(own) + "}\n";
  auto runs = [&](std::size_t count) {
    auto recorded = tunnel.runs().value();
    for (int i = 0; i < 400 && recorded.size() < count; ++i) {
      std::this_thread::sleep_for(5ms);
      recorded = tunnel.runs().value();
    }
    return recorded;
  };

  auto first = nlohmann::json::parse(converse(start, 1, 20s).lines.at(0));
  ASSERT_EQ(first["running"], true) << first.dump();
  EXPECT_EQ(first["lifecycle_busy"], true);
  EXPECT_EQ(first["process_cleanup_confirmed"], false);
  EXPECT_EQ(first["resolver_count"], 1);
  EXPECT_EQ(first["network_enabled"], true);
  {
    const auto rules = local_rules();
    ASSERT_EQ(rules.size(), 1u);
    expect_own_rule(rules[0]);
  }
  const auto pid = first["pid"].get<std::uint32_t>();
  auto recorded = runs(1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].pid, pid);
  EXPECT_EQ(recorded[0].program, managed_tunnel_program_path().string());
  // The tunnel loads the helper's own copy of the identity, made from the user's file.
  ASSERT_EQ(recorded[0].args.size(), 5u);
  EXPECT_EQ(recorded[0].args, (std::vector<std::string>{"run", "--identity", recorded[0].args[2],
                                                        "--dns-ip-range", "100.64.10.1/24"}));
  EXPECT_EQ(std::filesystem::path(recorded[0].args[2]).parent_path(), tunnel_identity_dir());
  EXPECT_EQ(recorded[0].identity, read(own));
  // The path as resolved: the form the helper keeps (on Windows "\\?\C:\...").
  EXPECT_EQ(first["identity_path"], platform::path_text(platform::canonical_path(own).value()));
  EXPECT_EQ(recorded[0].env.count("HTTPS_PROXY") + recorded[0].env.count("all_proxy"), 0u);
  EXPECT_EQ(recorded[0].env.at("CORVANE_KEEP_ME"), "kept");

  // The same request relaunches nothing; a re-enrolled identity restarts the program.
  auto again = nlohmann::json::parse(converse(start, 1, 20s).lines.at(0));
  EXPECT_EQ(again["pid"], pid);
  EXPECT_EQ(runs(1).size(), 1u);
  ASSERT_TRUE(platform::write_file(own, "{\"re-enrolled\":true}").ok());
  auto restarted = nlohmann::json::parse(converse(start, 1, 20s).lines.at(0));
  ASSERT_EQ(restarted["running"], true) << restarted.dump();
  EXPECT_NE(restarted["pid"], pid);
  EXPECT_EQ(runs(2).size(), 2u);

  stop_keeping_foreign_rule();
  auto status = nlohmann::json::parse(converse(R"({"cmd":"ziti_status"})"
                                               "\n")
                                          .lines.at(0));
  EXPECT_EQ(status["running"], false) << status.dump();
  EXPECT_TRUE(status["pid"].is_null());
  EXPECT_EQ(status["process_cleanup_confirmed"], true);
  EXPECT_FALSE(platform::path_exists(helper_data_dir() / "resolvers.json"));
  EXPECT_TRUE(platform::list_directory(tunnel_identity_dir()).value().empty());
  for (std::uint32_t ended : {pid, restarted["pid"].get<std::uint32_t>()}) {
    auto process = platform::query_process(ended);
    EXPECT_TRUE(!process.ok() || process->image_name != "ziti-edge-tunnel.exe") << ended;
  }

  converse(R"({"cmd":"shutdown"})"
           "\n");
  auto exit = helper.wait_for(10s);
  ASSERT_TRUE(exit.ok() && exit->has_value());
}

#ifndef _WIN32
// Linux only: the entries are given to another owner (chown) and planted as links; wine keeps neither.
TEST_F(HelperProgramTest, PlantedEntriesOfTheHelperFolderAreMovedAsideNotFollowed) {
  // While the folder was open to others, someone planted a link in place of the log and a
  // "bin" folder of their own.
  const auto folder = helper_data_dir();
  ASSERT_TRUE(platform::create_dir_all(folder, 0777).ok());
  ASSERT_TRUE(platform::set_permissions(folder, 0777).ok());
  const auto target = root_.path() / "someone-elses-file";
  ASSERT_TRUE(platform::write_file(target, "private text", 0600).ok());
  ASSERT_TRUE(platform::set_permissions(target, 0600).ok());
  std::filesystem::create_symlink(target, folder / "helper.log");
  ASSERT_TRUE(platform::create_dir(folder / "bin", 0755).ok());
  ASSERT_EQ(::chown((folder / "bin").c_str(), 4321, 4321), 0);
  ASSERT_TRUE(platform::create_dir(tunnel_identity_dir(), 0700).ok());
  ASSERT_EQ(::chown(tunnel_identity_dir().c_str(), 4321, 4321), 0);

  auto& helper = start_helper({"--standalone"});
  ASSERT_EQ(wait_ready(), idle_reply(helper.pid()));
  EXPECT_EQ(read(target), "private text");
  EXPECT_EQ(platform::link_metadata(target).value().mode, 0600u);
  EXPECT_EQ(platform::link_metadata(folder).value().mode, 0755u);
  const auto log = platform::link_metadata(folder / "helper.log");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->type, platform::FileType::regular);
  std::vector<std::string> aside;
  auto entries = platform::list_directory(folder);
  ASSERT_TRUE(entries.ok());
  for (const auto& entry : *entries) {
    if (entry.name.find(".untrusted-") != std::string::npos)
      aside.push_back(entry.name.substr(0, entry.name.find(".untrusted-")));
  }
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"bin", "helper.log", "tunnel-identity"}));
  EXPECT_NE(
      read(folder / "helper.log").value_or("").find("moved an untrusted entry of the helper folder aside"),
      std::string::npos);
  converse(R"({"cmd":"shutdown"})"
           "\n");
  ASSERT_TRUE(helper.wait_for(10s).ok());
}
#endif

TEST_F(HelperProgramTest, RulesAndTheTunnelLeftByAKilledHelperAreCleanedUpAtTheNextStart) {
  auto tunnel = testkit::FakeTunnel::install(managed_bin_dir()).value();
  auto& killed = start_helper({"--standalone"});
  ASSERT_EQ(wait_ready(), idle_reply(killed.pid()));
  auto started = nlohmann::json::parse(converse(own_identity_start_request(), 1, 20s).lines.at(0));
  ASSERT_EQ(started["running"], true) << started.dump();
  const auto tunnel_pid = started["pid"].get<std::uint32_t>();
  ASSERT_EQ(local_rules().size(), 1u);
  EXPECT_EQ(read(helper_data_dir() / "resolvers.json"), "{\"" + managed_domain() + "\":\"100.64.10.2\"}");

  ASSERT_TRUE(killed.kill().ok());
  ASSERT_TRUE(killed.wait().ok());
#ifdef _WIN32
  // The tunnel lies in the helper's job object, which ends its processes when the helper's
  // handle goes with it (just after the helper's end is reported, under wine). A tunnel program
  // that runs outside it, as one left by a helper of an earlier version would, is left instead.
  for (int i = 0; i < 500 && is_tunnel_process(tunnel_pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(is_tunnel_process(tunnel_pid)) << "the job object ended the tunnel with the helper";
  platform::ProcessOptions left;
  left.program = managed_tunnel_program_path();
  left.args = {"run", "--identity", (root_ / "left-identity.json").string()};
  ASSERT_TRUE(platform::write_file(root_ / "left-identity.json", "{}").ok());
  auto left_tunnel = platform::spawn_process(left);
  ASSERT_TRUE(left_tunnel.ok()) << left_tunnel.error().message();
  const auto left_pid = static_cast<std::uint32_t>(left_tunnel->pid());
  for (int i = 0; i < 500 && !is_tunnel_process(left_pid); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(is_tunnel_process(left_pid));
#else
  const std::uint32_t left_pid = tunnel_pid;
  ASSERT_TRUE(is_tunnel_process(tunnel_pid));
#endif
  ASSERT_EQ(platform::list_directory(tunnel_identity_dir()).value().size(), 1u);
  put_foreign_rule();

  // The next daemon cleans up before it answers anyone.
  auto& next = start_helper({"--standalone"});
  ASSERT_EQ(wait_ready(), idle_reply(next.pid()));
  expect_only_foreign_rule();
  EXPECT_FALSE(platform::path_exists(helper_data_dir() / "resolvers.json"));
  EXPECT_FALSE(is_tunnel_process(left_pid));
  EXPECT_TRUE(platform::list_directory(tunnel_identity_dir()).value().empty())
      << "the identity copy went too";
  EXPECT_NE(read(helper_data_dir() / "helper.log")
                .value_or("")
                .find("found 1 stale DNS resolver entries from prior helper run, cleaning up"),
            std::string::npos);
  converse(R"({"cmd":"shutdown"})"
           "\n");
  ASSERT_TRUE(next.wait_for(10s).ok());
}

// Helpers killed in the middle of their work leave temporary files behind: the capture file of
// the command they were running, a half-done replacement in the helper folder. Each helper here
// is killed while its PowerShell command runs (the fake hangs until its caller is gone), and the
// last kill is a journal write's before its rename. Every next start removes what the killed ones
// left, and nothing of a writer that still runs.
TEST_F(HelperProgramTest, TemporaryFilesOfKilledHelpersAreGoneAfterTheNextStart) {
  // The simulated machine's own temporary folder, which nothing else uses.
  env_.set("TMP", std::nullopt);
  env_.set("TEMP", std::nullopt);
  auto tools = testkit::FakeSystemTools::install(platform::system32_dir()).value();
  ASSERT_TRUE(tools.script("powershell.exe", {}, testkit::FakeToolAnswer{.hang = true}).ok());
  ASSERT_TRUE(platform::create_dir_all(platform::temp_dir()).ok());
  // A writer that still runs: this test's own temporary file of the PowerShell runner's kind.
  const auto running = platform::temp_dir() / platform::atomic_temp_name("corvane-network-command.stderr");
  ASSERT_TRUE(platform::write_file(running, "in use").ok());
  // The helpers' temporary files by their names, in either folder ("command" for the capture
  // files), but for the running writer's.
  auto leftovers = [&running] {
    std::vector<std::string> found;
    for (const auto& folder : {platform::temp_dir(), helper_data_dir()}) {
      for (const auto& entry :
           platform::list_directory(folder).value_or(std::vector<platform::DirectoryEntry>{})) {
        if (entry.name == running.filename().string()) continue;
        if (entry.name.find("command") != std::string::npos || entry.name.ends_with(".partial"))
          found.push_back(entry.name);
      }
    }
    return found;
  };

  constexpr int kKills = 12;
  for (int round = 0; round < kKills; ++round) {
    ASSERT_TRUE(tools.clear_calls().ok());
    auto& helper = start_helper({"--standalone"});
    ASSERT_EQ(wait_ready(), idle_reply(helper.pid())) << "round " << round;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "after " << round << " kills";
    // "ziti_pause" resets the tunnel's name resolution through PowerShell, which never answers.
    auto pausing = asio::co_spawn(io_, helper::testing::converse("{\"cmd\":\"ziti_pause\"}\n", 1, 60s),
                                  asio::use_future);
    const auto powershell_runs = [&] { return !tools.calls_of("powershell.exe").value().empty(); };
    ASSERT_TRUE(platform::testing::eventually(powershell_runs)) << "round " << round;
    ASSERT_TRUE(helper.kill().ok());
    ASSERT_TRUE(helper.wait().ok());
    EXPECT_TRUE(pausing.get().closed) << "killed before it answered";
    EXPECT_EQ(leftovers().size(), 1u) << "the killed helper's capture file";
  }
#ifndef _WIN32  // the writer is a forked child
  const auto journal = helper_data_dir() / "resolvers.json";
  ASSERT_EQ(platform::testing::write_killed_before_rename(
                journal,
                [&] {
                  return dns::write_resolver_state_file(journal, {{"corp.example", "100.64.10.2"}});
                }),
            -9);
  ASSERT_FALSE(platform::path_exists(journal));
  EXPECT_EQ(leftovers().size(), 2u) << "and the journal's temporary file";
#endif

  auto& next = start_helper({"--standalone"});
  ASSERT_EQ(wait_ready(), idle_reply(next.pid()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(platform::path_exists(running)) << "the running writer's file stays";
  converse(R"({"cmd":"shutdown"})"
           "\n");
  ASSERT_TRUE(next.wait_for(10s).ok());
}

// Runs a program in a new user and network namespace whose loopback is up and whose local
// interface "d0" (a dummy, or a bridge without ports where the kernel has no dummy driver) holds
// the tunnel's addresses 100.64.10.1 and 100.64.10.2 (/24): the tunnel range's traffic never
// leaves the namespace. Pipes are folders, so the test still reaches the helper.
class TunnelNamespaceTest : public HelperProgramTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/unshare", "/bin/sh"}) {
      if (!platform::path_exists(tool)) GTEST_SKIP() << tool << " is missing";
    }
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
      if (platform::path_exists(ip)) ip_ = ip;
    }
    if (ip_.empty()) GTEST_SKIP() << "the ip tool is missing";
    auto probe = wrapped({"/bin/true"});
    auto child = platform::spawn_process(probe);
    auto ended =
        child.ok() ? child->wait_for(10s) : Result<std::optional<platform::ExitStatus>>(child.error());
    if (!ended.ok() || !ended->has_value() || !(*ended)->success())
      GTEST_SKIP() << "a network namespace of the test's own with a local interface is unavailable here";
  }

  platform::ProcessOptions wrapped(std::vector<std::string> command) {
    platform::ProcessOptions options;
    options.program = "/usr/bin/unshare";
    const std::string ip = ip_;
    options.args = {"-rn", "/bin/sh", "-c",
                    ip + " link set lo up && { " + ip + " link add d0 type dummy 2>/dev/null || " + ip +
                        " link add d0 type bridge; } && " + ip + " link set d0 up && " + ip +
                        " addr add 100.64.10.1/24 dev d0 && " + ip + " addr add 100.64.10.2/24 dev d0 && " +
                        "exec \"$@\"",
                    "sh"};
    options.args.insert(options.args.end(), command.begin(), command.end());
    return options;
  }

  platform::ChildProcess& start_helper_in_namespace() {
    auto options = wrapped({CORVANE_HELPER_PATH, "--standalone"});
    return start_helper(std::vector<std::string>(options.args), false, options.program);
  }

  std::string ip_;
};

TEST_F(TunnelNamespaceTest, TheTunnelDnsServerAndSystemResolutionAnswerThroughTheHelpersRules) {
  const std::string host = "app." + managed_domain();
  auto tunnel = testkit::FakeTunnel::install(managed_bin_dir()).value();
  testkit::FakeTunnelScript script;
  script.event_status = R"({"Op":"status","Status":{"Identities":[{"Active":true,"Loaded":true,"Services":[)"
                        R"({"Name":"app","Addresses":[{"IsHost":true,"HostName":")" +
                        host + R"("}]}]}]}})";
  script.dns_listen = "100.64.10.2:53";
  script.dns_answers = {{host, "100.64.10.7"}};
  ASSERT_TRUE(tunnel.script(script).ok());

  auto& helper = start_helper_in_namespace();
  ASSERT_EQ(wait_ready(), idle_reply(helper.pid()));
  auto started = nlohmann::json::parse(converse(own_identity_start_request(), 1, 20s).lines.at(0));
  ASSERT_EQ(started["running"], true) << started.dump();

  // The tunnel's DNS server answers the health probe; the system resolver, following the
  // helper's rule, finds the intercepted host inside the tunnel range.
  nlohmann::json status;
  for (int i = 0; i < 400; ++i) {
    status = nlohmann::json::parse(converse(R"({"cmd":"ziti_status"})"
                                            "\n")
                                       .lines.at(0));
    if (status["dns_ready_flushed"] == true && status["dns_healthy"] == true) break;
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(status["dns_ready_flushed"], true) << status.dump();
  EXPECT_EQ(status["dns_healthy"], true) << status.dump();
  EXPECT_EQ(status["services_count"], 1) << status.dump();
  EXPECT_TRUE(status["last_error"].is_null()) << status.dump();
  const std::string log = read(helper_data_dir() / "helper.log").value_or("");
  EXPECT_NE(log.find("Windows system DNS verification succeeded"), std::string::npos) << log;
  EXPECT_EQ(log.find("Windows system DNS lost Ziti resolution"), std::string::npos) << log;

  stop_keeping_foreign_rule();
  converse(R"({"cmd":"shutdown"})"
           "\n");
  auto exit = helper.wait_for(10s);
  ASSERT_TRUE(exit.ok() && exit->has_value());
  EXPECT_TRUE((*exit)->success()) << (*exit)->describe();
}

TEST_F(HelperProgramTest, StandaloneRunsServesAndShutsDownThroughThePipe) {
  auto& helper = start_helper({"--standalone"});
  ASSERT_EQ(wait_ready(), idle_reply(helper.pid()));
  EXPECT_EQ(read(pid_marker_path()), std::to_string(helper.pid()));
  EXPECT_EQ(read(status_file_path()), idle_reply(helper.pid()));
  EXPECT_EQ(platform::file_metadata(helper_data_dir())->mode & 0777, 0755u);
  EXPECT_EQ(platform::file_metadata(status_file_path())->mode & 0777, 0644u);

  // "stats" is an empty object; starts for another user's identity are refused.
  EXPECT_EQ(converse(R"({"cmd":"stats"})"
                     "\n")
                .lines,
            std::vector<std::string>{"{}"});
  ASSERT_TRUE(platform::write_file(managed_tunnel_program_path(), "program").ok());
  const std::string zet = R"(,"zet_bin":"C:\\ProgramData\\corvane-vpn\\bin\\ziti-edge-tunnel.exe")";
  auto other = user_identity("someone-else", "AppData/Roaming/ai.corvane.vpn/ziti-identity.dpapi");
  EXPECT_EQ(
      converse(R"({"cmd":"ziti_start")" + zet + R"(,"identity_path":)" + json_text(other) + "}\n").lines,
      std::vector<std::string>{
          R"({"last_error":"refusing to use an unmanaged identity path","running":false})"});
  auto reset = converse(R"({"cmd":"ziti_reset_identity","identity_path":)" + json_text(other) + "}\n");
  ASSERT_EQ(reset.lines.size(), 1u);
  EXPECT_NE(reset.lines[0].find(
                R"("identity_reset":false,"last_error":"refusing to delete unexpected identity path")"),
            std::string::npos);
  EXPECT_TRUE(platform::path_exists(other));

  // A silent client gets the first-request time-out reply.
  auto silent = converse("", 1, 5s);
  EXPECT_EQ(silent.lines,
            std::vector<std::string>{R"({"error":"IPC request timed out after 2000ms","ok":false})"});

  // "shutdown" is answered, then the helper stops and removes its markers.
  EXPECT_EQ(
      converse(R"({"cmd":"shutdown"})"
               "\n")
          .lines,
      std::vector<std::string>{R"({"status":"shutdown","helper_pid":)" + std::to_string(helper.pid()) + "}"});
  auto ended = helper.wait_for(10s);
  ASSERT_TRUE(ended.ok() && ended->has_value());
  EXPECT_TRUE((*ended)->success()) << (*ended)->describe();
  EXPECT_FALSE(platform::path_exists(pid_marker_path()));
  EXPECT_FALSE(platform::path_exists(status_file_path()));
  const std::string log = read(helper_data_dir() / "helper.log").value_or("");
  for (const std::string& line :
       {"Starting persistent VPN helper daemon (PID " + std::to_string(helper.pid()) + ")",
        std::string("Helper ready (idle), listening on Named Pipe: \\\\.\\pipe\\corvane-vpn"),
        std::string("Shutting down helper..."), std::string("VPN helper stopped cleanly"),
        std::string("client_pid=")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// The second helper's claim of the control pipe as its first instance fails while the first
// helper serves it.
TEST_F(HelperProgramTest, AStandaloneDuplicateLeavesAtOnceAndTouchesNothing) {
  CORVANE_SKIP_UNDER_WINE("wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE, so the duplicate's claim succeeds");
  auto& helper = start_helper({"--standalone"});
  ASSERT_EQ(wait_ready(), idle_reply(helper.pid()));
  auto& duplicate = start_helper({"--standalone"});
  auto exit = duplicate.wait_for(10s);
  ASSERT_TRUE(exit.ok() && exit->has_value());
  EXPECT_TRUE((*exit)->success()) << (*exit)->describe();
  EXPECT_EQ(read(pid_marker_path()), std::to_string(helper.pid()));
  EXPECT_EQ(wait_ready(), idle_reply(helper.pid()));
  converse(R"({"cmd":"shutdown"})"
           "\n");
  ASSERT_TRUE(helper.wait_for(10s).ok());
}

TEST_F(HelperProgramTest, FromAConsoleWithoutFlagsItFallsBackToStandalone) {
  auto& helper = start_helper({}, true);
  ASSERT_EQ(wait_ready(), idle_reply(helper.pid()));
  EXPECT_EQ(converse(R"({"cmd":"shutdown"})"
                     "\n")
                .lines.size(),
            1u);
  ASSERT_TRUE(helper.wait_for(10s).ok());
  std::string err(4096, '\0');
  auto n = helper.stderr_pipe().read(std::span<char>(err.data(), err.size()));
  ASSERT_TRUE(n.ok());
  err.resize(*n);
  EXPECT_EQ(err,
            "Not started as service (Failed to start service dispatcher: IO error in winapi call), running "
            "standalone...\n");
}

class HelperServiceTest : public HelperProgramTest {
 protected:
  // The system's manager (Windows) outlives the test: its service goes with it.
  ~HelperServiceTest() override {
    auto manager = platform::ServiceManager::connect();
    if (!manager) return;
    auto service = manager->open_service(kHelperServiceName);
    if (!service) return;
    (void)service->control(platform::service::kControlStop);
    for (int i = 0; i < 1000; ++i) {
      auto status = service->query_status();
      if (!status || status->current_state == 1) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(service->remove().ok());
  }
  platform::ServiceHandle install() {
    auto manager = platform::ServiceManager::connect().value();
    platform::ServiceConfig config;
    config.display_name = "Corvane VPN Helper";
    config.binary_path = CORVANE_HELPER_PATH;
    auto handle = manager.create_service(kHelperServiceName, config);
    EXPECT_TRUE(handle.ok()) << handle.error().message();
    return std::move(handle).value();
  }
  platform::ServiceStatusProcess wait_for_state(const platform::ServiceHandle& service,
                                                platform::ServiceState state) {
    platform::ServiceStatusProcess status;
    for (int i = 0; i < 1000; ++i) {
      status = service.query_status().value();
      if (status.current_state == static_cast<std::uint32_t>(state)) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(platform::service_state_name(status.current_state),
              platform::service_state_name(static_cast<std::uint32_t>(state)));
    return status;
  }
  // The reports the service made, without the pid, as "state/accepted/win32/specific/checkpoint/hint"
  // (the stand-in's record: the system's manager keeps only the current status, and the tests
  // look at the states they waited for there).
  std::vector<std::string> own_reports(const platform::ServiceHandle& service) {
    std::vector<std::string> out;
    auto reports = service.status_reports();
    if (!reports) return {reports.error().message()};
    const std::vector<platform::ServiceStatusReport> list = *reports;
    for (const auto& report : list) {
      if (report.from_manager) continue;
      const auto& s = report.status;
      out.push_back(platform::service_state_name(s.current_state) + "/" +
                    std::to_string(s.controls_accepted) + "/" + std::to_string(s.win32_exit_code) + "/" +
                    std::to_string(s.service_specific_exit_code) + "/" + std::to_string(s.check_point) + "/" +
                    std::to_string(s.wait_hint));
    }
    return out;
  }
};

TEST_F(HelperServiceTest, ReportsItsStatesAndStopsOnTheStopControl) {
  auto service = install();
  ASSERT_TRUE(service.start().ok());
  auto running = wait_for_state(service, platform::ServiceState::running);
  EXPECT_EQ(running.controls_accepted, 5u) << "stop and shutdown";
  EXPECT_EQ(wait_ready(), idle_reply(static_cast<int>(running.process_id)));
  EXPECT_TRUE(service.control(platform::service::kControlInterrogate).ok());
  ASSERT_TRUE(service.control(platform::service::kControlStop).ok());
  auto stopped = wait_for_state(service, platform::ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
  EXPECT_EQ(stopped.service_specific_exit_code, 0u);
#ifndef _WIN32
  EXPECT_EQ(own_reports(service),
            (std::vector<std::string>{"StartPending/0/0/0/1/45000", "Running/5/0/0/0/0",
                                      "StopPending/0/0/0/1/30000", "Stopped/0/0/0/0/0"}));
#endif
  EXPECT_FALSE(platform::path_exists(pid_marker_path()));
  EXPECT_FALSE(platform::path_exists(status_file_path()));
  EXPECT_NE(read(helper_data_dir() / "helper.log").value_or("").find("Received SCM stop signal"),
            std::string::npos);
}

TEST_F(HelperServiceTest, TheServiceTakesOverFromAStandaloneHelper) {
  CORVANE_SKIP_UNDER_WINE(
      "wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE, so the service's claim succeeds beside the standalone "
      "helper and never asks it to leave");
  auto& standalone = start_helper({"--standalone"});
  ASSERT_EQ(wait_ready(), idle_reply(standalone.pid()));
  auto service = install();
  ASSERT_TRUE(service.start().ok());
  auto running = wait_for_state(service, platform::ServiceState::running);
  auto exit = standalone.wait_for(10s);
  ASSERT_TRUE(exit.ok() && exit->has_value());
  EXPECT_TRUE((*exit)->success());
  EXPECT_EQ(wait_ready(), idle_reply(static_cast<int>(running.process_id)));
  EXPECT_EQ(read(pid_marker_path()), std::to_string(running.process_id));
  const std::string log = read(helper_data_dir() / "helper.log").value_or("");
  EXPECT_NE(log.find("Old helper acknowledged shutdown, waiting..."), std::string::npos);
  EXPECT_NE(log.find("Named Pipe creation succeeded on attempt 2"), std::string::npos);
  // A client's "shutdown" stops the service too, which then reports Stopped.
  EXPECT_EQ(converse(R"({"cmd":"shutdown"})"
                     "\n")
                .lines.size(),
            1u);
  auto stopped = wait_for_state(service, platform::ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 0u);
#ifndef _WIN32
  EXPECT_EQ(own_reports(service).back(), "Stopped/0/0/0/0/0");
#endif
}

#ifndef _WIN32
// Linux only: the folder is given to another owner (chown), which wine does not keep.
TEST_F(HelperServiceTest, AFailedDaemonEndsAsAServiceSpecificError) {
  // A helper folder that another account owns is refused.
  ASSERT_TRUE(ensure_helper_data_dir().ok());
  ASSERT_EQ(::chown(helper_data_dir().c_str(), 65534, 65534), 0);
  auto service = install();
  ASSERT_TRUE(service.start().ok());
  auto stopped = wait_for_state(service, platform::ServiceState::stopped);
  EXPECT_EQ(stopped.win32_exit_code, 1066u);
  EXPECT_EQ(stopped.service_specific_exit_code, 1u);
  EXPECT_EQ(own_reports(service),
            (std::vector<std::string>{"StartPending/0/0/0/1/45000", "Stopped/0/1066/1/0/0"}));
}
#endif

TEST(ServiceControlHandler, AnswersStopShutdownAndInterrogateOnly) {
  auto [sender, receiver] = StopRequestChannel::create();
  EXPECT_EQ(service_control_handler(sender, platform::service::kControlInterrogate), 0u);
  EXPECT_EQ(receiver.try_receive(), StopRequestChannel::Poll::empty);
  EXPECT_EQ(service_control_handler(sender, platform::service::kControlPause), 120u);
  EXPECT_EQ(service_control_handler(sender, platform::service::kControlContinue), 120u);
  EXPECT_EQ(service_control_handler(sender, 200), 120u);
  EXPECT_EQ(service_control_handler(sender, platform::service::kControlStop), 0u);
  EXPECT_EQ(service_control_handler(sender, platform::service::kControlShutdown), 0u);
  EXPECT_EQ(receiver.try_receive(), StopRequestChannel::Poll::message);
  EXPECT_EQ(receiver.try_receive(), StopRequestChannel::Poll::message);
  EXPECT_EQ(receiver.try_receive(), StopRequestChannel::Poll::empty);
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.try_receive(), StopRequestChannel::Poll::disconnected);
}

}  // namespace
}  // namespace corvane::helper
