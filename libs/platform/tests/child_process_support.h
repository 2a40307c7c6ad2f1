// Test support: the test child program (tests/child/platform_test_child.cpp), which runs the
// steps given as its arguments the same way on every system, and what a child's end looks like
// on each system.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace corvane::platform::testing {

// The test child program, built beside the test program.
inline std::filesystem::path test_child_path() {
  const std::filesystem::path self = current_executable_path().value();
  return self.parent_path() / ("platform_test_child" + self.extension().string());
}

// A copy of the test child under the Windows image name of the tunnel program, built beside it.
inline std::filesystem::path tunnel_named_test_child_path() {
  return current_executable_path().value().parent_path() / "platform-test-images" / "ziti-edge-tunnel.exe";
}

// Options that run the test child with these steps, its output on pipes.
inline ProcessOptions test_child(std::vector<std::string> steps) {
  ProcessOptions options;
  options.program = test_child_path();
  options.args = std::move(steps);
  options.stdout_mode = StdioMode::pipe;
  options.stderr_mode = StdioMode::pipe;
  return options;
}

// What the pipe delivers until `until` has arrived, its end, or `bound` (then what came so far).
inline std::string read_pipe(PipeEnd& pipe, std::string_view until = {},
                             std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (until.empty() || text.find(until) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ready = pipe.wait_readable(std::max(left, std::chrono::milliseconds(0)));
    if (!ready || !*ready) break;
    char buffer[4096];
    auto n = pipe.read(buffer);
    if (!n || *n == 0) break;
    text.append(buffer, *n);
  }
  return text;
}

// How a child ends that was killed (kill(), ProcessHandle::terminate) or asked to end
// (terminate()): by signal here, with exit code 1 on Windows.
inline ExitStatus killed_exit_status() {
#ifdef _WIN32
  return ExitStatus{1, std::nullopt};
#else
  return ExitStatus{std::nullopt, 9};
#endif
}
inline ExitStatus terminated_exit_status() {
#ifdef _WIN32
  return ExitStatus{1, std::nullopt};
#else
  return ExitStatus{std::nullopt, 15};
#endif
}

// A pipe whose ends any child would inherit unless the spawn keeps them from it: (read, write).
inline std::pair<PipeEnd, PipeEnd> make_inheritable_pipe() {
#ifdef _WIN32
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  return {PipeEnd(::HandleToLong(read_end)), PipeEnd(::HandleToLong(write_end))};
#else
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe(ends), 0);  // without close-on-exec
  return {PipeEnd(ends[0]), PipeEnd(ends[1])};
#endif
}

}  // namespace corvane::platform::testing
