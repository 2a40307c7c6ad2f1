// Child processes.
//
// A child is started by absolute path with its arguments, an environment (inherited with
// changes, or cleared with only the given variables), a working folder and, for each standard
// stream, the parent's stream, the null device or a pipe. By default the child leads a new
// process group, so terminate() and kill() also reach the grandchildren it started.
//
// A ChildProcess that is destroyed while its process still runs kills the process group and
// reaps the child: no zombies and no stray descriptors (every descriptor is close-on-exec).
// Writing to a pipe whose reader is gone fails with 232 instead of raising SIGPIPE (the
// process ignores SIGPIPE from the first spawn on; children get the default back). Programs
// whose standard output may be a pipe call ignore_broken_pipe_signal() at start.
//
// Windows: CreateProcessW with the arguments quoted as CommandLineToArgvW reads them, no console
// window (CREATE_NO_WINDOW), and an explicit list of the handles the child inherits (its three
// standard streams, nothing else: PROC_THREAD_ATTRIBUTE_HANDLE_LIST). The process group is a job
// object that kills every process in it when its last handle closes: the child's whole tree
// ends with kill(), with the ChildProcess, and also when this process dies. There are no
// signals: terminate() and kill() both end the tree with exit code 1. Native handles are ints
// there too, as HandleToLong gives them (a kernel handle fits in 32 bits on 64-bit Windows);
// -1 is none.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace corvane::platform {

// `file`: the stream goes to an open file of the parent (ProcessOptions::stdout_file /
// stderr_file, a native handle); the child gets its own duplicate of it.
enum class StdioMode { inherit, null, pipe, file };
enum class EnvironmentMode { inherit, clear };

struct ProcessOptions {
  std::filesystem::path program{};  // absolute path of the program
  std::vector<std::string> args{};  // arguments after the program name
  EnvironmentMode environment = EnvironmentMode::inherit;
  // Applied in order on top of the base environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  std::optional<std::filesystem::path> working_dir{};
  StdioMode stdin_mode = StdioMode::null;
  StdioMode stdout_mode = StdioMode::null;
  StdioMode stderr_mode = StdioMode::null;
  int stdout_file = -1;  // native handle for StdioMode::file
  int stderr_file = -1;
  bool own_process_group = true;
};

// From now on, a write to a pipe or socket whose reader has gone fails with an error (232 where
// the platform reports it) instead of ending the process, as on Windows. Call it at the start of
// a program whose standard streams may be a pipe that closes early (`cvcli --help | head`).
// Idempotent; children started later get the default back.
void ignore_broken_pipe_signal();

// From now on the standard streams pass bytes unchanged: Windows' C runtime would otherwise write
// each "\n" as "\r\n" and read "\r\n" as "\n", so that a program's output and the protocols on
// its standard streams would differ between the systems. Nothing to do here. Call it at a
// program's start, before anything is written.
void use_binary_standard_streams();

// Writes UTF-8 text to a standard stream (stdout or stderr) so that it reads as written: Windows
// passes it to a console as UTF-16 (WriteConsoleW), which shows every character whatever the
// console's code page (the console would read the UTF-8 bytes in that code page), and writes the
// UTF-8 bytes unchanged to a pipe or file, which programs read as UTF-8. Here: the bytes. The
// stream is flushed before and after; a failed write (a closed pipe) is ignored.
void write_standard_text(std::FILE* stream, std::string_view text);

// A program of the Windows GUI subsystem (the desktop client) gets no console: its standard
// output and error are what its starter handed it (a pipe, a file), or nothing when it was started
// from a console without redirection. This gives each of the two that has nothing the console of
// the process that started it, when that one has a console, so that what the program writes
// there appears in it. True when both streams now lead somewhere. Here: they always do.
bool attach_standard_streams_to_parent_console();

// Ends this process at once with `code`, for a program whose worker threads may still run: the C
// streams are flushed, then nothing else runs (no exit handlers, no static destructors, no
// library clean-up) that a running thread could meet half torn down. Windows: TerminateProcess
// of the own process (ExitProcess would run the libraries' detach while wine still stops the
// other threads); here _Exit.
[[noreturn]] void end_process_now(int code);

// The program's command-line arguments as UTF-8, the program first. Windows: read from the
// process's UTF-16 command line (the C runtime's `argv` holds the ANSI code page's texts, in
// which names outside it are lost); when that cannot be read, `argv` as given. Here: `argv`.
std::vector<std::string> program_arguments(int argc, char** argv);

struct ExitStatus {
  std::optional<int> code{};    // the exit code of a child that exited
  std::optional<int> signal{};  // the signal that ended it otherwise

  bool success() const { return code == 0; }
  // "exit code: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The processor time a process used: in user mode and in the kernel on its behalf.
struct CpuTimes {
  std::chrono::microseconds user{};
  std::chrono::microseconds kernel{};
};

// One end of a pipe to or from a child. Move-only; closes on destruction.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  PipeEnd(PipeEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  ~PipeEnd() { close(); }

  bool is_open() const noexcept { return fd_ >= 0; }
  // One read; 0 means end of stream. Blocks until data, end or error.
  Result<std::size_t> read(std::span<char> buffer);
  // Waits up to `timeout` until a read would not block; false on time-out.
  Result<bool> wait_readable(std::chrono::milliseconds timeout);
  Result<std::size_t> write(std::string_view bytes);
  Status write_all(std::string_view bytes);
  void close() noexcept;

  int native_handle() const noexcept { return fd_; }
  // Gives up ownership of the handle (the caller closes it).
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  int pid() const noexcept { return pid_; }
  bool running() const noexcept { return pid_ > 0 && !status_; }

  // The pipes asked for (closed ends otherwise). A caller may move them out.
  PipeEnd& stdin_pipe() { return stdin_; }
  PipeEnd& stdout_pipe() { return stdout_; }
  PipeEnd& stderr_pipe() { return stderr_; }

  // The exit status when the child has ended (reaping it), else nullopt; never blocks.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `timeout` for the child to end; nullopt on time-out. An exit at the deadline
  // still counts as an exit.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Waits for the child to end.
  Result<ExitStatus> wait();
  // The processor time the child used (its own threads, without its children), once one of the
  // waits above has seen it end; nullopt before. Windows: GetProcessTimes; here wait4's usage.
  std::optional<CpuTimes> cpu_times() const noexcept { return cpu_times_; }

  // Asks the child (and its process group) to end (SIGTERM). Windows has no such request for a
  // program without a window: the tree ends as with kill().
  Status terminate();
  // Ends the child and its process group at once (SIGKILL; on Windows TerminateJobObject with
  // exit code 1). Also reaches grandchildren after the child itself has ended, while they still
  // run in its group.
  Status kill();

  // Lets the child run on by itself (CloseHandle of the process and thread handles): the pipes
  // are closed, the child is no longer killed when this object ends, and it is reaped in the
  // background when it exits. Afterwards this object holds no child.
  void detach() noexcept;
  // A handle that becomes readable when the child ends (the process handle on Windows, a
  // pidfd here); -1 once the child has been reaped. Owned by the ChildProcess.
  int exit_handle() const noexcept { return pidfd_; }

 private:
  friend Result<ChildProcess> spawn_process(const ProcessOptions& options);
  Status signal_group(int signal);
  void release() noexcept;

  int pid_ = -1;
  int pidfd_ = -1;         // the pidfd here, the process handle on Windows
  int group_handle_ = -1;  // Windows: the job object holding the child's tree
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  std::optional<CpuTimes> cpu_times_;
  PipeEnd stdin_;
  PipeEnd stdout_;
  PipeEnd stderr_;
};

// Starts the child. A program that is not absolute fails with 87; a missing program with 2; a
// `file` stream without an open handle with 6.
Result<ChildProcess> spawn_process(const ProcessOptions& options);

// This process's id.
int current_process_id();

// The full path of this process's executable image (GetModuleFileNameW of the process).
Result<std::filesystem::path> current_executable_path();

// The file name of a program called `stem` on this system: "cvcli.exe" on Windows, "cvcli" on the
// stand-ins.
#ifdef _WIN32
inline constexpr std::string_view kProgramFileSuffix = ".exe";
#else
inline constexpr std::string_view kProgramFileSuffix = "";
#endif
inline std::string program_file_name(std::string_view stem) {
  return std::string(stem) + std::string(kProgramFileSuffix);
}

}  // namespace corvane::platform
