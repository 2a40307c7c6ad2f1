// Tests only: runs a program to its end with the given standard input and collects its output
// and exit code.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/testing/eventually.h"

namespace corvane::platform::testing {

struct ProgramRun {
  int exit_code = -1;  // -1: no exit code (not started, ended by a signal, still running)
  std::string out;
  std::string err;
};

// Everything the pipe delivers until its end.
inline std::string read_all(PipeEnd& pipe) {
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto read = pipe.read(buffer);
    if (!read || *read == 0) return text;
    text.append(buffer.data(), *read);
  }
}

// Standard output is read to its end before standard error: programs under test keep their
// error output small. A program may end before it reads its input (one that refuses to start,
// or fails first): the input it never took is no failure of the run, its output and exit code
// tell what it did.
inline ProgramRun run_program(const std::filesystem::path& program, std::vector<std::string> args,
                              std::string_view input = {}, std::chrono::milliseconds wait = kEventWait) {
  ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdin_mode = options.stdout_mode = options.stderr_mode = StdioMode::pipe;
  auto child = spawn_process(options);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  if (auto written = child->stdin_pipe().write_all(input); !written) {
    EXPECT_TRUE(written.error().is_os(os_error::kNoData) || written.error().is_os(os_error::kBrokenPipe))
        << written.error().message();
  }
  child->stdin_pipe().close();
  ProgramRun run;
  run.out = read_all(child->stdout_pipe());
  run.err = read_all(child->stderr_pipe());
  auto status = child->wait_for(wait);
  if (status && *status && (*status)->code) run.exit_code = *(*status)->code;
  return run;
}

}  // namespace corvane::platform::testing
