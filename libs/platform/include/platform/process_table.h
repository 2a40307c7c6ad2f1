// The system's process table: snapshots (like CreateToolhelp32Snapshot), opening a process by
// id (OpenProcess), waiting for it and terminating it (TerminateProcess).
//
// Image names keep their Windows form: a process started from "ziti-edge-tunnel.exe" is listed
// under that name. The image is the file the process runs (/proc/<pid>/exe); when that file's
// name does not end in ".exe" but the process was started under a name that does (argv[0], for
// programs run through an interpreter or a renamed copy), that name is the image.
//
// Blocking; run on the blocking pool in asynchronous code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace corvane::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string image_name;          // "ziti-edge-tunnel.exe"; never empty
  std::string image_path;          // full host path of the image; empty when it cannot be read
  std::uint32_t thread_count = 0;  // threads running in it at the snapshot; 0 when unknown
};

// Every process that exists now. Processes that end during the scan are left out. On a simulated
// machine (CORVANE_MACHINE_ROOT set) only that machine's processes: this one and those started
// with the same machine root in their environment.
Result<std::vector<ProcessEntry>> snapshot_processes();

// Case-insensitive (ASCII) comparison of image names, as Windows compares them.
bool same_image_name(std::string_view a, std::string_view b);

// The entry of one process; error 87 when no such process exists.
Result<ProcessEntry> query_process(std::uint32_t pid);

// A process opened by id. Holds a pidfd (the process handle on Windows), so it always refers to
// the process that was opened, even when the id is reused after it ends. Move-only.
class ProcessHandle {
 public:
  // Error 87 (invalid parameter) when no process has that id, as OpenProcess answers; 5 when
  // the process may not be opened.
  static Result<ProcessHandle> open(std::uint32_t pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ~ProcessHandle();

  std::uint32_t pid() const { return pid_; }

  // True while the process has not ended.
  Result<bool> is_running() const;
  // Waits at most `timeout` for the process to end; true when it has ended.
  Result<bool> wait_for_exit(std::chrono::milliseconds timeout) const;
  // Ends the process at once (SIGKILL; on Windows TerminateProcess with exit code 1). A process
  // that has already ended is success. The exit code cannot be chosen here: it ends as killed by
  // SIGKILL.
  Status terminate() const;

 private:
  ProcessHandle(std::uint32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  std::uint32_t pid_ = 0;
  int pidfd_ = -1;
};

}  // namespace corvane::platform
