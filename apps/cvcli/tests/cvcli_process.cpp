/*
 * Starts a program with a cleared environment, gathers both of its output streams and reports how
 * it ended. Reading comes first and waiting second, both under one deadline, so a hanging child
 * costs a test kChildTimeout at most before it is killed. Problems are recorded as test failures,
 * and the caller still gets a ProcessRun with what was read so far.
 */
#include "cvcli_process.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/file_system.h"
#include "platform/process.h"

namespace corvane::cvcli::testing {

ProcessRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& machine_root, const Env& env) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = args;
  options.environment = platform::EnvironmentMode::clear;
  options.env.emplace_back("CORVANE_MACHINE_ROOT", machine_root.string());
  for (const auto& entry : env) options.env.push_back(entry);
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::pipe;

  ProcessRun run;
  auto child = platform::spawn_process(options);
  if (!child) {
    ADD_FAILURE() << "spawn " << program << ": " << child.error().message();
    return run;
  }
  // Fixed once: time spent on reading is taken from the time left for the wait.
  const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
  std::array<std::pair<platform::PipeEnd*, std::string*>, 2> streams = {
      std::pair{&child->stdout_pipe(), &run.out}, std::pair{&child->stderr_pipe(), &run.err}};
  // Both streams are drained together: a child that fills one pipe while the other is read
  // would otherwise block until the deadline.
  char buffer[4096];
  const auto open = [&] { return streams[0].first->is_open() || streams[1].first->is_open(); };
  while (open() && std::chrono::steady_clock::now() < deadline) {
    for (auto& [pipe, text] : streams) {
      if (!pipe->is_open()) continue;
      // The short wait lets the loop alternate between the pipes and look at the deadline again.
      auto ready = pipe->wait_readable(std::chrono::milliseconds(10));
      if (!ready) {
        pipe->close();
        continue;
      }
      if (!*ready) continue;
      auto n = pipe->read(buffer);
      // A read of zero bytes is the end of the stream. Closing the pipe here is what lets the loop
      // finish.
      if (!n || *n == 0) {
        pipe->close();
        continue;
      }
      text->append(buffer, *n);
    }
  }
  // Clamped to zero, since reading may have used up the time and a negative wait makes no sense.
  auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
  if (!status || !*status) {
    ADD_FAILURE() << program << " did not end in time";
    (void)child->kill();
    return run;
  }
  // A child that ended without an exit code leaves the -1 in place.
  if ((*status)->code) run.exit_code = *(*status)->code;
  return run;
}

std::string read_text(const std::filesystem::path& path) {
  return platform::read_file_bounded(path, 64 << 20).value_or("");
}

}  // namespace corvane::cvcli::testing
