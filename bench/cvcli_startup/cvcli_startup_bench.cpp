// Start-up cost of the cvcli program as a whole process: spawn, run one command, exit.
// Two references run interleaved with every run of the program, started the same way: a trivial
// program (`/usr/bin/true`) and a small real command-line tool (`curl --version`). Each benchmark
// reports its time per run divided by theirs (`vs_true`, `vs_curl`), so results compare across
// machines and loads; `cvcli --version`, `--help` and `config show` aim at vs_curl <= 0.6.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"

namespace {

namespace platform = corvane::platform;

constexpr const char* kTrueProgram = "/usr/bin/true";
constexpr const char* kCurlProgram = "/usr/bin/curl";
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

// The time of one run in seconds, or nothing when the program failed or did not end in time.
std::optional<double> run_once(const std::filesystem::path& program, const std::vector<std::string>& args) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.environment = platform::EnvironmentMode::clear;
  options.env.emplace_back("CORVANE_MACHINE_ROOT", machine_root().string());
  options.env.emplace_back("APPDATA", (machine_root() / "Roaming").string());
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::spawn_process(options);
  if (!child) return std::nullopt;
  auto status = child->wait_for(kRunTimeout);
  if (!status || !*status || !(*status)->success()) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every iteration runs both references and then the program, so that all three see the same
// machine load; the iteration's time is the program's alone.
void run_benchmark(benchmark::State& state, const std::filesystem::path& program,
                   const std::vector<std::string>& args) {
  double true_total = 0;
  double curl_total = 0;
  double program_total = 0;
  for (auto _ : state) {
    const auto true_run = run_once(kTrueProgram, {});
    const auto curl_run = run_once(kCurlProgram, {"--version"});
    const auto program_run = run_once(program, args);
    if (!true_run || !curl_run || !program_run) {
      state.SkipWithError("a program failed or did not end in time");
      return;
    }
    true_total += *true_run;
    curl_total += *curl_run;
    program_total += *program_run;
    state.SetIterationTime(*program_run);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["true_ms"] = true_total / runs * 1000;
  state.counters["curl_ms"] = curl_total / runs * 1000;
  state.counters["vs_true"] = program_total / true_total;
  state.counters["vs_curl"] = program_total / curl_total;
}

void BM_CurlVersion(benchmark::State& state) {
  run_benchmark(state, kCurlProgram, {"--version"});
}
void BM_CvcliVersion(benchmark::State& state) {
  run_benchmark(state, CVCLI_BINARY, {"--version"});
}
void BM_CvcliHelp(benchmark::State& state) {
  run_benchmark(state, CVCLI_BINARY, {"--help"});
}
void BM_CvcliConfigShow(benchmark::State& state) {
  run_benchmark(state, CVCLI_BINARY, {"config", "show"});
}

BENCHMARK(BM_CurlVersion)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CvcliVersion)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CvcliHelp)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CvcliConfigShow)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
