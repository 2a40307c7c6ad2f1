// Runs a program of the cvcli build as a child process with its own simulated machine, and
// collects its output and exit status.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::cvcli::testing {

struct ProcessRun {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// How long one child may run before the test gives up on it.
inline constexpr std::chrono::milliseconds kChildTimeout{20000};

// Variables for the child: a value sets one, nullopt removes it.
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The child sees only CORVANE_MACHINE_ROOT=<machine_root> plus `env`.
ProcessRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& machine_root, const Env& env = {});

// A file the child wrote, whole; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace corvane::cvcli::testing
