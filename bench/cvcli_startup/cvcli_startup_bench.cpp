// Start-up cost of the cvcli program as a whole process: spawn, run one command, exit.
// Each benchmark also reports `vs_reference`, its time per run divided by that of a trivial
// program (`true`) started the same way, so results compare across machines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"

namespace {

namespace platform = corvane::platform;

constexpr const char* kReferenceProgram = "/usr/bin/true";
constexpr int kReferenceRuns = 30;
constexpr std::chrono::milliseconds kRunTimeout{10000};

// One simulated machine for every run; no configuration file, so `config show` reads the
// built-in defaults after looking for the file.
class BenchMachine {
 public:
  BenchMachine() {
    auto dir = platform::create_unique_directory(std::filesystem::temp_directory_path(), "cvcli-bench-");
    if (!dir) std::abort();
    root_ = *dir;
  }
  ~BenchMachine() { (void)platform::remove_tree(root_); }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

const std::filesystem::path& machine_root() {
  static const BenchMachine machine;
  return machine.root();
}

bool run_once(const std::filesystem::path& program, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.environment = platform::EnvironmentMode::clear;
  options.env.emplace_back("CORVANE_MACHINE_ROOT", machine_root().string());
  options.env.emplace_back("APPDATA", (machine_root() / "Roaming").string());
  auto child = platform::spawn_process(options);
  if (!child) return false;
  auto status = child->wait_for(kRunTimeout);
  return status && *status && (*status)->success();
}

double seconds_per_run(const std::filesystem::path& program, const std::vector<std::string>& args, int runs) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) run_once(program, args);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

double reference_seconds() {
  static const double seconds = seconds_per_run(kReferenceProgram, {}, kReferenceRuns);
  return seconds;
}

void run_benchmark(benchmark::State& state, const std::filesystem::path& program, const std::vector<std::string>& args) {
  const double reference = reference_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!run_once(program, args)) {
      state.SkipWithError("the program failed or did not end in time");
      return;
    }
  }
  const double per_run = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(state.iterations());
  state.counters["vs_reference"] = per_run / reference;
}

void BM_ReferenceProcess(benchmark::State& state) { run_benchmark(state, kReferenceProgram, {}); }
void BM_CvcliVersion(benchmark::State& state) { run_benchmark(state, CVCLI_BINARY, {"--version"}); }
void BM_CvcliConfigShow(benchmark::State& state) { run_benchmark(state, CVCLI_BINARY, {"config", "show"}); }

BENCHMARK(BM_ReferenceProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvcliVersion)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvcliConfigShow)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
