// The one way the helper runs Windows tools: a prepared command whose standard output and
// standard error go to two temporary capture files, bounded in run time and live output size,
// ended when a bound is hit. Also the "tasklist" presence check built on it, and the capture and
// termination pieces the bounded PowerShell runner shares.
//
// Everything here blocks its calling thread (polling, no threads of its own); calls from
// several threads are independent because every call uses its own uniquely named files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace corvane::helper {

inline constexpr std::uint64_t kCaptureLiveLimit = 2097152;
inline constexpr std::size_t kCaptureReadBack = 65536;

struct CommandRunnerLimits {
  std::chrono::milliseconds run_time{5000};
  std::chrono::milliseconds poll{25};
  std::uint64_t live_limit = kCaptureLiveLimit;
  std::chrono::milliseconds reap_wait{2000};
  std::chrono::milliseconds reap_poll{25};
};

// A program given by absolute path (system tools come from the simulated System32) and its
// arguments, each passed as one argument. Standard input is the null device.
struct PreparedCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

struct CommandOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;  // at most 65536
  std::string stderr_bytes;  // at most 65536
};

// A capture file in the helper account's temporary folder, created new (never reusing or
// following an existing name) and removed by path when dropped. A helper killed while its child
// runs cannot remove it: capture files are named as atomic writes name their temporary files
// (".{kind}.{pid}.{uuid}.partial"), so the helper's next start finds the ones whose writer is
// gone (remove_stale_capture_files).
class CaptureFile {
 public:
  CaptureFile(platform::File file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  CaptureFile(CaptureFile&&) noexcept = default;
  CaptureFile& operator=(CaptureFile&&) noexcept = delete;
  ~CaptureFile();

  const std::filesystem::path& path() const { return path_; }
  bool is_open() const { return file_.is_open(); }
  // The handle the child's stream is connected to; "command capture is closed" when closed.
  Result<int> child_handle() const;
  // Current size; the error of the size read.
  Result<std::uint64_t> size() const;
  void close() { (void)file_.close(); }

 private:
  platform::File file_;
  std::filesystem::path path_;
};

// The kinds of capture file: "corvane-helper-command-<stream>.capture" of the command runner and
// "corvane-network-command.stderr" of the PowerShell runner.
inline constexpr std::string_view kCommandCapturePrefix = "corvane-helper-command-";
inline constexpr std::string_view kNetworkCommandCapturePrefix = "corvane-network-command";

// A new capture file of `kind` in the temporary folder: ".{kind}.{pid}.{uuid}.partial".
Result<CaptureFile> create_capture_file_of(std::string_view kind);
// The command runner's capture of `stream` ("stdout", "stderr").
Result<CaptureFile> create_capture_file(std::string_view stream);
// A capture file named exactly `name` in the temporary folder.
Result<CaptureFile> create_named_capture_file(const std::string& name);

// Removes the capture files of helpers that ended without removing them (killed while a child
// ran): those in the temporary folder whose writer process is gone. Running helpers keep theirs.
void remove_stale_capture_files();

// At most 65536 bytes from the start of the capture; empty when it cannot be read, the bytes
// read so far when a read fails part-way.
std::string read_capture_file_bounded(const CaptureFile& capture);

// Ends the child (and its process group) and waits up to `reap_wait` for its exit; true when the
// exit was confirmed.
bool terminate_and_reap(platform::ChildProcess& child,
                        std::chrono::milliseconds reap_wait = std::chrono::seconds(2),
                        std::chrono::milliseconds reap_poll = std::chrono::milliseconds(25));

// The Windows exit code of an exit status: the code, or 1 for a process ended by a signal (the
// code TerminateProcess gives it).
std::uint32_t windows_exit_code(const platform::ExitStatus& status);
// "exit code: <n>": decimal, or "0x" and eight lower-case hex digits when bit 31 is set.
std::string describe_exit_code(std::uint32_t code);

Result<CommandOutput> run_command_bounded(const PreparedCommand& command,
                                          const CommandRunnerLimits& limits = {});

// Asks System32's "tasklist" whether a process with the image name runs; with `exclude_self` a
// row carrying `own_pid` does not count.
Result<bool> is_process_image_running(std::string_view image_name, bool exclude_self, std::uint32_t own_pid,
                                      const CommandRunnerLimits& limits = {});

}  // namespace corvane::helper
