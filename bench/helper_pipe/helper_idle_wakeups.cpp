// Wake-ups of an idle helper: the number of times the helper's threads were scheduled (the third
// field of /proc/<pid>/task/<tid>/schedstat, summed over its threads) per second. Two helpers run
// side by side, each on a simulated machine of its own: the reference with no tunnel, and one with
// a running fake tunnel that has nothing to say; both are counted over the same windows of 5 s,
// and each window gives the difference of the two (and their ratio while the reference wakes at
// all: a helper at rest with no tunnel is not woken). A helper that waits on its pipes and
// processes instead of polling them stays near the reference; the target is fewer than 5 wake-ups
// a second with the tunnel running. Run on demand: build/default/bin/helper_idle_wakeups [windows]
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "bench_machine.h"
#include "bench_support/rounds.h"
#include "helper_contracts/helper_paths.h"
#include "platform/user_accounts.h"
#include "testkit/fake_tunnel.h"

namespace {

namespace platform = corvane::platform;
constexpr std::chrono::seconds kWindow{5};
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

}  // namespace

int main(int argc, char** argv) {
  const int windows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
  corvane::bench::BenchMachine reference_machine;
  auto& reference = reference_machine.start_helper();

  // The second machine's settings hold from here on (the helper above keeps the first's), until
  // it goes.
  std::optional<corvane::bench::BenchMachine> second;
  auto& machine = second.emplace();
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
  const std::string start =
      R"({"cmd":"ziti_start","zet_bin":"C:\\ProgramData\\corvane-vpn\\bin\\ziti-edge-tunnel.exe",)"
      R"("identity_path":")" +
      identity.string() + "\"}\n";
  auto started = machine.converse(start, std::chrono::seconds(20));
  if (started.lines.size() != 1 || started.lines[0].find("\"running\":true") == std::string::npos)
    corvane::bench::BenchMachine::fail("the tunnel did not start: " +
                                       (started.lines.empty() ? started.error : started.lines[0]));
  std::this_thread::sleep_for(kStartSettle);

  corvane::bench::print_load("at start");
  std::vector<double> idle, running, added, ratio;
  for (int w = 0; w < windows; ++w) {
    const std::uint64_t idle_before = timeslices(reference.pid());
    const std::uint64_t running_before = timeslices(helper.pid());
    std::this_thread::sleep_for(kWindow);
    const double seconds = static_cast<double>(kWindow.count());
    idle.push_back(static_cast<double>(timeslices(reference.pid()) - idle_before) / seconds);
    running.push_back(static_cast<double>(timeslices(helper.pid()) - running_before) / seconds);
    added.push_back(running.back() - idle.back());
    if (idle.back() > 0) ratio.push_back(running.back() / idle.back());
  }
  corvane::bench::print_load("at end");
  const double running_median = corvane::bench::percentile(running, 0.5);
  std::printf("%d windows of %lld s, both helpers counted over the same windows\n", windows,
              static_cast<long long>(kWindow.count()));
  std::printf("%-30s %-22s\n", "helper", "wakeups/s min/median/max");
  std::printf("%-30s %-22s\n", "idle, no tunnel (reference)",
              corvane::bench::spread_text(corvane::bench::spread_of(idle), 1).c_str());
  std::printf("%-30s %-22s\n", "idle, fake tunnel running",
              corvane::bench::spread_text(corvane::bench::spread_of(running), 1).c_str());
  std::printf("%-30s %-22s\n", "added by the running tunnel",
              corvane::bench::spread_text(corvane::bench::spread_of(added), 1).c_str());
  std::printf("%-30s %-22s\n", "ratio running / reference",
              ratio.empty() ? "none (the reference was never woken)"
                            : corvane::bench::spread_text(corvane::bench::spread_of(ratio)).c_str());
  std::printf("%-30s %s\n", "target (< 5/s, median)", running_median < 5.0 ? "met" : "NOT met");
  machine.stop_helper();
  second.reset();
  reference_machine.stop_helper();
  return running_median < 5.0 ? 0 : 2;
}
