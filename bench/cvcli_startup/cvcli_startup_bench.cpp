// Start-up cost of the cvcli program as a whole process: spawn, run one command, exit.
// Two references are started the same way in every round: a trivial program (`/usr/bin/true`)
// and a small real command-line tool (`curl --version`). A round runs the references and every
// command once each, in an order that rotates from round to round, so that all see the same
// machine; each command's time is divided by the references' times of its round (`vs_true`,
// `vs_curl`) and reported as min/median/max over the rounds. `cvcli --version`, `--help` and
// `config show` aim at vs_curl <= 0.6.
// Run on demand:  build/default/bin/cvcli_startup_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support/rounds.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace {

namespace platform = corvane::platform;
namespace bench = corvane::bench;

constexpr const char* kTrueProgram = "/usr/bin/true";
constexpr const char* kCurlProgram = "/usr/bin/curl";
constexpr std::chrono::milliseconds kRunTimeout{10000};

struct Program {
  std::string name;
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<double> seconds{};
};

// The time of one run in seconds, or nothing when the program failed or did not end in time.
// No configuration file on the simulated machine, so `config show` reads the built-in defaults
// after looking for the file.
std::optional<double> run_once(const Program& p, const std::filesystem::path& machine_root) {
  platform::ProcessOptions options;
  options.program = p.program;
  options.args = p.args;
  options.environment = platform::EnvironmentMode::clear;
  options.env.emplace_back("CORVANE_MACHINE_ROOT", machine_root.string());
  options.env.emplace_back("APPDATA", (machine_root / "Roaming").string());
  const auto start = std::chrono::steady_clock::now();
  auto child = platform::spawn_process(options);
  if (!child) return std::nullopt;
  auto status = child->wait_for(kRunTimeout);
  if (!status || !*status || !(*status)->success()) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  auto root = platform::create_unique_directory(std::filesystem::temp_directory_path(), "cvcli-bench-");
  if (!root) {
    std::fprintf(stderr, "cannot create the machine root: %s\n", root.error().message().c_str());
    return 1;
  }
  std::vector<Program> programs = {
      {"true", kTrueProgram, {}},
      {"curl --version", kCurlProgram, {"--version"}},
      {"cvcli --version", CVCLI_BINARY, {"--version"}},
      {"cvcli --help", CVCLI_BINARY, {"--help"}},
      {"cvcli config show", CVCLI_BINARY, {"config", "show"}},
  };
  int exit_code = 0;
  bench::print_load("at start");
  for (int round = 0; round < rounds && exit_code == 0; ++round) {
    for (std::size_t i = 0; i < programs.size(); ++i) {
      Program& p = programs[(i + static_cast<std::size_t>(round)) % programs.size()];
      const auto seconds = run_once(p, *root);
      if (!seconds) {
        std::fprintf(stderr, "%s failed or did not end in time\n", p.name.c_str());
        exit_code = 1;
        break;
      }
      p.seconds.push_back(*seconds);
    }
  }
  bench::print_load("at end");
  if (exit_code == 0) {
    std::printf("%d rounds; ms medians; ratios per round, min/median/max\n", rounds);
    std::printf("%-20s %8s  %-20s %-20s\n", "program", "ms", "vs_true", "vs_curl");
    for (const Program& p : programs) {
      std::vector<double> vs_true, vs_curl;
      for (std::size_t r = 0; r < p.seconds.size(); ++r) {
        vs_true.push_back(p.seconds[r] / programs[0].seconds[r]);
        vs_curl.push_back(p.seconds[r] / programs[1].seconds[r]);
      }
      std::printf("%-20s %8.2f  %-20s %-20s\n", p.name.c_str(), bench::percentile(p.seconds, 0.5) * 1000,
                  bench::spread_text(bench::spread_of(vs_true)).c_str(),
                  bench::spread_text(bench::spread_of(vs_curl)).c_str());
    }
    std::printf("target: cvcli vs_curl <= 0.60\n");
  }
  (void)platform::remove_tree(*root);
  return exit_code;
}
