/*
 * Starts child processes with posix_spawn and then feeds, watches, signals and reaps them.
 * spawn_process creates the pipes, hands one end of each to the child and gives the other to the
 * ChildProcess it returns. The waiting methods store the exit status and CPU times once the kernel
 * has delivered them, and a stored status means that the pid is already reaped and may belong to
 * another process. A child that has not been waited for must end in release or detach, or it would
 * remain a zombie.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/os_error.h"
#include "platform/thread.h"

extern char** environ;

namespace corvane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A result of -1 is not an error for the callers: wait_for then sleeps in short steps and
// signal_group uses the pid. Call it before the child is reaped, while the pid cannot yet be
// reused.
int open_pidfd(int pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;  // older kernels: waits fall back to short polls
}

// Joins the two parts of each timeval: 1 s and 250000 us become 1250000 us.
CpuTimes cpu_times_of(const rusage& usage) {
  const auto micros = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return CpuTimes{micros(usage.ru_utime), micros(usage.ru_stime)};
}

// On Linux a raw value of 256 means exit code 1, and a raw value of 9 means death by signal 9. If
// neither test matches, both fields stay empty and describe reports an unknown status.
ExitStatus status_from_wait(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  return status;
}

// Holds bare descriptors and does not close them itself, so each way out of spawn_process has to
// close them or pass them on. -1 means no descriptor.
struct Pipe {
  int read = -1;
  int write = -1;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Setting close-on-exec in the same call leaves no gap in which another thread could start a
  // program that inherits these ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
  return Pipe{fds[0], fds[1]};
}

// Resetting the caller's variable makes a second close harmless; otherwise it could hit a
// descriptor number that has since been reused.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The result is sorted by name and holds each name once. With A=1 inherited, an option A=2
// replaces it and an option A without a value removes it.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  if (options.environment == EnvironmentMode::inherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const auto eq = entry.find('=');
      // Entries with no equals sign or with an empty name are dropped.
      if (eq == std::string_view::npos || eq == 0) continue;
      vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> result;
  result.reserve(vars.size());
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

}  // namespace

// Signal 9 gives "signal: 9 (SIGKILL)"; a number for which the library has no abbreviation is
// shown alone.
std::string ExitStatus::describe() const {
  if (code) return "exit code: " + std::to_string(*code);
  if (signal) {
    const char* name = ::sigabbrev_np(*signal);
    return "signal: " + std::to_string(*signal) + (name ? " (SIG" + std::string(name) + ")" : "");
  }
  return "unknown exit status";
}

int current_process_id() {
  return static_cast<int>(::getpid());
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return os_error_from_errno(ec.value());
  return path;
}

// ---- PipeEnd ----

void PipeEnd::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A count of 0 for a non-empty buffer means end of file: the write ends are closed and the pipe is
// drained.
Result<std::size_t> PipeEnd::read(std::span<char> buffer) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

// The deadline is fixed before the loop, so interrupted polls do not lengthen the wait. True can
// also mean that the writer has hung up, in which case the next read returns 0.
Result<bool> PipeEnd::wait_readable(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever, hence the lower bound of 0.
    const int rc = ::poll(&pfd, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return last_os_error();
  }
}

// POSIX streams do not translate line endings, so there is nothing to switch.
void use_binary_standard_streams() {}

bool attach_standard_streams_to_parent_console() {
  return true;
}

// Buffered output is flushed by hand because _Exit skips that step along with exit handlers and
// static destructors.
void end_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void write_standard_text(std::FILE* stream, std::string_view text) {
  std::fflush(stream);
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// Affects the whole process: writing to a pipe without a reader then fails with EPIPE instead of
// ending the program. It runs once, so a handler installed later is not overwritten.
void ignore_broken_pipe_signal() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The count may be smaller than the size of bytes, and the caller has to send the rest.
Result<std::size_t> PipeEnd::write(std::string_view bytes) {
  if (fd_ < 0) return make_os_error(os_error::kInvalidHandle);
  ignore_broken_pipe_signal();
  for (;;) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_os_error();
  }
}

// ---- ChildProcess ----

void ChildProcess::release() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  // With a status already stored the child is reaped, and signalling or waiting on its pid could
  // reach a stranger.
  if (pid_ > 0 && !status_) {
    // Never leave a running child or a zombie behind.
    (void)kill();
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(pidfd_);
  pid_ = -1;
  status_.reset();
  cpu_times_.reset();
}

void ChildProcess::detach() noexcept {
  stdin_.close();
  stdout_.close();
  stderr_.close();
  // The reaper gets copies because this object may be gone before the child ends. The pidfd has
  // one owner from here on: the thread if it starts, otherwise this function.
  const pid_t pid = pid_;
  const int pidfd = pidfd_;
  pid_ = -1;
  pidfd_ = -1;
  if (pid > 0 && !status_) {
    // Windows forgets a process whose handles are closed; here someone must still reap it.
    auto reaper = [pid, pidfd]() noexcept {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      if (pidfd >= 0) ::close(pidfd);
    };
    // Without a thread the child stays a zombie until this process ends; it still runs on.
    if (!start_detached_thread("child-reaper", reaper) && pidfd >= 0) ::close(pidfd);
  } else if (pidfd >= 0) {
    ::close(pidfd);
  }
  status_.reset();
  cpu_times_.reset();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  // The kernel hands out an exit status once, so later calls must be answered from the stored one.
  if (status_) return status_;
  if (pid_ <= 0) return make_os_error(os_error::kInvalidHandle);
  int raw = 0;
  rusage usage{};
  for (;;) {
    // WNOHANG makes this return 0 at once while the child still runs; wait4 also delivers the CPU
    // usage.
    const pid_t rc = ::wait4(pid_, &raw, WNOHANG, &usage);
    if (rc == pid_) {
      status_ = status_from_wait(raw);
      cpu_times_ = cpu_times_of(usage);
      close_fd(pidfd_);
      return status_;
    }
    if (rc == 0) return std::optional<ExitStatus>();
    if (errno != EINTR) return last_os_error();
  }
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    CORVANE_TRY(auto status, try_wait());
    if (status) return status;
    // Rounded down to whole milliseconds, so less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // One last look: an exit at the deadline still counts.
      return try_wait();
    }
    // A pidfd becomes readable when the process ends, so poll wakes at once. Without one the sleep
    // is at most 10 ms per round: 25 ms left means sleeping 10 ms and looking again.
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) return last_os_error();
    } else {
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 10) * 1000));
    }
  }
}

// Blocks without a limit and leaves the stdin pipe open, so a child that reads to end of file will
// not finish while this side still holds that end.
Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return make_os_error(os_error::kInvalidHandle);
  int raw = 0;
  rusage usage{};
  for (;;) {
    const pid_t rc = ::wait4(pid_, &raw, 0, &usage);
    if (rc == pid_) {
      status_ = status_from_wait(raw);
      cpu_times_ = cpu_times_of(usage);
      close_fd(pidfd_);
      return *status_;
    }
    if (errno != EINTR) return last_os_error();
  }
}

Status ChildProcess::signal_group(int signal) {
  if (pid_ <= 0) return make_os_error(os_error::kInvalidHandle);
  bool delivered = false;
  // The negative pid addresses the whole group, whose id equals the child's pid because
  // spawn_process asked for a new group. This is tried even after the child was reaped, as its
  // descendants may live on.
  if (own_group_ && ::kill(-pid_, signal) == 0) delivered = true;
  if (!status_) {
    // The child itself, through its pidfd when we have one (never a recycled pid).
#ifdef SYS_pidfd_send_signal
    if (pidfd_ >= 0) {
      if (::syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0) == 0) delivered = true;
    } else if (::kill(pid_, signal) == 0) {
      delivered = true;
    }
#else
    if (::kill(pid_, signal) == 0) delivered = true;
#endif
  }
  if (delivered || errno == ESRCH) return {};  // an ended process needs no signal
  return last_os_error();
}

// The child may catch or ignore SIGTERM, so follow with a wait and, if needed, kill.
Status ChildProcess::terminate() {
  return signal_group(SIGTERM);
}

Status ChildProcess::kill() {
  return signal_group(SIGKILL);
}

Result<ChildProcess> spawn_process(const ProcessOptions& options) {
  if (!options.program.is_absolute()) return make_os_error(os_error::kInvalidParameter);
  // A file mode needs an open descriptor from the caller, and stdin does not support that mode.
  if ((options.stdout_mode == StdioMode::file && options.stdout_file < 0) ||
      (options.stderr_mode == StdioMode::file && options.stderr_file < 0) ||
      options.stdin_mode == StdioMode::file)
    return make_os_error(os_error::kInvalidHandle);
  ignore_broken_pipe_signal();

  Pipe in, out, err;
  auto cleanup = [&] {
    for (Pipe* p : {&in, &out, &err}) {
      close_fd(p->read);
      close_fd(p->write);
    }
  };
  auto make = [&](StdioMode mode, Pipe& pipe) -> Status {
    if (mode != StdioMode::pipe) return {};
    CORVANE_TRY(pipe, make_pipe());
    return {};
  };
  // The comma operator closes the pipes made so far before the error is returned.
  if (auto s = make(options.stdin_mode, in); !s) return cleanup(), std::move(s).error();
  if (auto s = make(options.stdout_mode, out); !s) return cleanup(), std::move(s).error();
  if (auto s = make(options.stderr_mode, err); !s) return cleanup(), std::move(s).error();

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  // Modes not handled here add no action, so the child keeps our stream. The dup2 copy loses the
  // close-on-exec flag and therefore survives into the new program.
  auto wire = [&](StdioMode mode, int child_end, int target, int flags) {
    if (mode == StdioMode::pipe || mode == StdioMode::file) {
      posix_spawn_file_actions_adddup2(&actions, child_end, target);
    } else if (mode == StdioMode::null) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
    }
  };
  wire(options.stdin_mode, in.read, STDIN_FILENO, O_RDONLY);
  wire(options.stdout_mode, options.stdout_mode == StdioMode::file ? options.stdout_file : out.write,
       STDOUT_FILENO, O_WRONLY);
  wire(options.stderr_mode, options.stderr_mode == StdioMode::file ? options.stderr_file : err.write,
       STDERR_FILENO, O_WRONLY);
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }
  // A child gets its three standard streams and nothing else of ours: an inherited pipe end
  // would keep a reader of ours waiting for an end-of-file long after we have gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // Ignored signals and the signal mask survive exec. Without these flags the child would start
  // with SIGPIPE ignored, as set above, and with the calling thread's blocked signals.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for the child's own pid, which signal_group relies on.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setflags(&attr, flags);

  const std::string program = options.program.string();
  // The pointer arrays refer into these strings, so the storage must not change or go away until
  // posix_spawn returns. The argument -v gives the program path, -v and a closing null pointer.
  std::vector<std::string> arg_storage;
  arg_storage.reserve(options.args.size() + 1);
  arg_storage.push_back(program);
  for (const auto& a : options.args) arg_storage.push_back(a);
  std::vector<char*> argv;
  for (auto& a : arg_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = build_environment(options);
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number directly instead of setting errno.
  if (rc != 0) {
    cleanup();
    return os_error_from_errno(rc);
  }

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_ = open_pidfd(pid);
  child.own_group_ = options.own_process_group;
  // Our copies of the child's ends must go: while out.write stayed open here, reading the child's
  // output would never reach end of file.
  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  if (in.write >= 0) child.stdin_ = PipeEnd(std::exchange(in.write, -1));
  if (out.read >= 0) child.stdout_ = PipeEnd(std::exchange(out.read, -1));
  if (err.read >= 0) child.stderr_ = PipeEnd(std::exchange(err.read, -1));
  return child;
}

}  // namespace corvane::platform
