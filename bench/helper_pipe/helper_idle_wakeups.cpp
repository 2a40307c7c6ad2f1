// Wake-ups of an idle helper: the number of times the helper's threads were scheduled (the third
// field of /proc/<pid>/task/<tid>/schedstat, summed over its threads) during 10 s, first with no
// tunnel (the reference) and then with a running fake tunnel that has nothing to say. A helper
// that waits on its pipes and processes instead of polling them stays near the reference; the
// target is fewer than 5 wake-ups a second with the tunnel running.
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "bench_machine.h"
#include "helper_contracts/helper_paths.h"
#include "platform/user_accounts.h"
#include "testkit/fake_tunnel.h"

namespace {

namespace platform = corvane::platform;
constexpr std::chrono::seconds kWindow{10};
constexpr std::chrono::seconds kSettle{3};
// After a start, the DNS verification looks for the tunnel's first intercepted host name for up to
// 8 s; the tunnel is idle once it has given up.
constexpr std::chrono::seconds kStartSettle{10};

// Times the threads of `pid` have been scheduled so far.
std::uint64_t timeslices(int pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  auto entries = platform::list_directory(tasks);
  if (!entries) corvane::bench::BenchMachine::fail("cannot list " + tasks.string());
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    auto text = platform::read_file_bounded(tasks / entry.name / "schedstat", 4096);
    if (!text) continue;  // a thread that has just ended
    std::istringstream fields(*text);
    std::uint64_t run_ns = 0, wait_ns = 0, slices = 0;
    if (fields >> run_ns >> wait_ns >> slices) total += slices;
  }
  return total;
}

double wakeups_per_second(int pid) {
  const std::uint64_t before = timeslices(pid);
  std::this_thread::sleep_for(kWindow);
  return static_cast<double>(timeslices(pid) - before) / static_cast<double>(kWindow.count());
}

}  // namespace

int main() {
  corvane::bench::BenchMachine machine;
  corvane::testkit::FakeTunnelScript script;
  script.event_status = R"({"Op":"status","Status":{"Identities":[]}})";
  script.log_lines = {"INFO tunnel running"};
  auto tunnel = corvane::testkit::FakeTunnel::install(corvane::helper::managed_bin_dir());
  if (!tunnel || !tunnel->script(script))
    corvane::bench::BenchMachine::fail("cannot install the fake tunnel");

  auto account = platform::account_name_for_user_id(platform::current_user_id());
  if (!account) corvane::bench::BenchMachine::fail("no account name: " + account.error().message());
  const auto identity =
      machine.root() / "Users" / *account / "AppData" / "Roaming" / "ai.corvane.vpn" / "ziti-identity.dpapi";
  if (!platform::create_dir_all(identity.parent_path()) || !platform::write_file(identity, "{}"))
    corvane::bench::BenchMachine::fail("cannot write the identity");

  auto& helper = machine.start_helper();
  std::this_thread::sleep_for(kSettle);
  const double idle = wakeups_per_second(helper.pid());

  const std::string start =
      R"({"cmd":"ziti_start","zet_bin":"C:\\ProgramData\\corvane-vpn\\bin\\ziti-edge-tunnel.exe",)"
      R"("identity_path":")" +
      identity.string() + "\"}\n";
  auto started = machine.converse(start, std::chrono::seconds(20));
  if (started.lines.size() != 1 || started.lines[0].find("\"running\":true") == std::string::npos)
    corvane::bench::BenchMachine::fail("the tunnel did not start: " +
                                       (started.lines.empty() ? started.error : started.lines[0]));
  std::this_thread::sleep_for(kStartSettle);
  const double running = wakeups_per_second(helper.pid());

  std::printf("%-28s %12s\n", "helper", "wakeups/s");
  std::printf("%-28s %12.1f\n", "idle, no tunnel (reference)", idle);
  std::printf("%-28s %12.1f\n", "idle, fake tunnel running", running);
  std::printf("%-28s %12.1f\n", "difference", running - idle);
  std::printf("%-28s %12s\n", "target (< 5/s)", running < 5.0 ? "met" : "NOT met");
  machine.stop_helper();
  return running < 5.0 ? 0 : 2;
}
