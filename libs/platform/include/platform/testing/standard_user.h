// Tests only: a program run as a standard user of the simulated machine, beside the tests' own
// account (root: the local system account and an elevated administrator).
//
// On Windows the desktop client runs unelevated in the session of an administrator, whose
// consent raises an elevated program, and it reads the image of the helper service's process
// (PROCESS_QUERY_LIMITED_INFORMATION). Here the standard user is another account (65534) that
// keeps two abilities for that: CAP_SETUID and CAP_SETGID, with which the test kit's consent
// (become_administrator, in its PowerShell) makes an elevated program root, and CAP_SYS_PTRACE,
// with which the kernel lets it read the image of another account's process. Every other rule
// that an account's programs meet (files, the service manager's access lists, pipes) it meets as
// that other account. Linux only.
#pragma once

#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace corvane::platform::testing {

inline constexpr std::uint32_t kStandardUserId = 65534;

struct StandardUserRun {
  int exit_code = -1;  // -1: not started, ended by a signal, or ended at the limit
  std::string output;  // standard output and error together
};

// Becomes root, as the consent prompt raises an elevated program. False when this process may
// not (an account without the standard user's abilities).
inline bool become_administrator() {
  if (::geteuid() == 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(0, 0, 0) == 0 && ::setresuid(0, 0, 0) == 0;
}

// Runs `program` with `args` as the standard user, with this process's environment. Ended after
// `wait`.
inline StandardUserRun run_as_standard_user(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds wait) {
  StandardUserRun run;
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return run;
  // Only system calls between the fork and the exec: the parent's other threads may hold locks.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    const std::uint32_t user = kStandardUserId;
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) {
      ::_exit(120);
    }
    const std::uint32_t kept = (1u << CAP_SETUID) | (1u << CAP_SETGID) | (1u << CAP_SYS_PTRACE);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {{kept, kept, kept}, {0, 0, 0}};
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(121);
    for (int cap : {CAP_SETUID, CAP_SETGID, CAP_SYS_PTRACE}) {
      if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0) != 0) ::_exit(122);
    }
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(output[1]);
  if (child < 0) {
    ::close(output[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{output[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      ::kill(child, SIGKILL);
      break;
    }
    const ssize_t n = ::read(output[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(output[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace corvane::platform::testing
#endif
