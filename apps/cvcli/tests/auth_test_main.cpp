// The entry of cvcli_auth_tests. A browser login listens on cvcli's fixed callback ports, which
// every program on the machine's loopback shares (a running sandbox's own cvcli sign-in among
// them): on Linux the program first runs itself again in a user and network namespace of its
// own, whose loopback nobody else uses, so that the tests keep testing the fixed ports and never
// meet another program on them. Each test case (CTest runs one per process) gets its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/process.h"

namespace {
#ifndef _WIN32

using namespace std::chrono_literals;

// Set for the run inside the namespace.
constexpr const char* kInsideVariable = "CVCLI_AUTH_TESTS_NETWORK_NAMESPACE";
// The namespace's set-up is quick; the whole program is bounded beyond CTest's limit per case.
constexpr auto kProbeTimeout = 10s;
constexpr auto kProgramTimeout = 15min;

std::string find_ip_tool() {
  for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (corvane::platform::path_exists(ip)) return ip;
  }
  return {};
}

// Every test skips, saying why (no namespace to run in).
class SkipEverything : public ::testing::Environment {
 public:
  explicit SkipEverything(std::string reason) : reason_(std::move(reason)) {}
  void SetUp() override { GTEST_SKIP() << reason_; }

 private:
  std::string reason_;
};

// Runs `args` as a child on this process's standard streams, bounded; its exit code, or -1 when
// it could not start or did not end in time (said on standard error).
int run_child(const std::vector<std::string>& args, bool quiet, std::chrono::milliseconds timeout) {
  corvane::platform::ProcessOptions options;
  options.program = "/usr/bin/unshare";
  options.args = args;
  options.env.emplace_back(kInsideVariable, "1");
  options.stdout_mode = quiet ? corvane::platform::StdioMode::null : corvane::platform::StdioMode::inherit;
  options.stderr_mode = options.stdout_mode;
  // In this process's group: a signal to the test run (Ctrl+C, CTest's time-out) reaches it too.
  options.own_process_group = false;
  auto child = corvane::platform::spawn_process(options);
  if (!child) {
    std::cerr << "cvcli_auth_tests: /usr/bin/unshare: " << child.error().message() << "\n";
    return -1;
  }
  auto status = child->wait_for(timeout);
  if (!status || !*status) {
    std::cerr << "cvcli_auth_tests: the run in the namespace did not end within "
              << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s\n";
    (void)child->kill();
    return -1;
  }
  const auto& ended = **status;
  if (!ended.code) {
    std::cerr << "cvcli_auth_tests: the run in the namespace ended by " << ended.describe() << "\n";
    return -1;
  }
  return *ended.code;
}

// Runs this program again in a namespace of its own and answers its exit code; nullopt (with
// the reason) when this machine cannot make one.
std::optional<int> run_in_own_network_namespace(int argc, char** argv, std::string& reason) {
  const std::string ip = find_ip_tool();
  auto self = corvane::platform::current_executable_path();
  if (ip.empty() || !corvane::platform::path_exists("/usr/bin/unshare") || !self) {
    reason = "unshare, ip or the program's own path is missing";
    return std::nullopt;
  }
  // Root of a user namespace of its own, with a network namespace whose loopback is up.
  const std::string setup = ip + " link set lo up";
  if (run_child({"-rn", "/bin/sh", "-c", setup}, true, kProbeTimeout) != 0) {
    reason = "this machine gives no user and network namespace of the test's own";
    return std::nullopt;
  }
  std::vector<std::string> args = {"-rn", "/bin/sh", "-c", setup + " && exec \"$@\"", "sh", self->string()};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = run_child(args, false, kProgramTimeout);
  return code < 0 ? 1 : code;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  if (std::getenv(kInsideVariable) == nullptr) {
    std::string reason;
    if (auto code = run_in_own_network_namespace(argc, argv, reason)) return *code;
    ::testing::AddGlobalTestEnvironment(new SkipEverything(reason));
  }
#endif
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
