// Fault injection for the file layer: tests make chosen file operations fail with a chosen
// Windows error number, as another process holding a file open would on Windows (32 sharing
// violation, 33 lock violation, 5 access denied). The table is process-wide; with no entries
// the check costs one atomic load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace corvane::platform {

enum class FileOp {
  open,              // File::open and everything that opens a file
  read,              // File::read
  write,             // File::write
  flush,             // File::flush, sync_directory
  rename,            // rename_file (matched against the source and the target)
  remove,            // remove_file
  create_directory,  // create_directory, create_directories
  remove_directory,  // remove_directory, remove_tree
  list_directory,    // list_directory
  set_permissions,   // set_permissions
  metadata,          // file_metadata, link_metadata, File::metadata
  // Named pipes (named_pipe.h), matched against the pipe name "\\.\pipe\NAME": pipes are files
  // on Windows, and their failures are injected the same way.
  pipe_create,  // PipeServerInstance::create
  pipe_open,    // open_pipe, probe_pipe
};

struct FileFault {
  FileOp op = FileOp::open;
  std::string path_contains{};  // matches when the path text contains it ("" matches every path)
  int os_code = 32;
  int times = -1;  // how many matching calls fail; -1: until removed
  // Instead of failing, the matching call ends the calling process at once (SIGKILL), as a
  // process killed at that point would end (e.g. a writer between its temporary file and the
  // rename). For tests that run the writer in a child process.
  bool end_process = false;
  // Instead of failing, the matching call runs this and then goes on as if nothing were injected:
  // a test holds the call there (on whichever thread makes it) until it has looked at what goes
  // on meanwhile. It runs outside the table's lock.
  std::function<void()> hold{};
};

// Adds a fault; returns its id.
std::uint64_t inject_file_fault(FileFault fault);
void remove_file_fault(std::uint64_t id);
void clear_file_faults();
// How many calls the fault has failed so far (also after it is used up).
int file_fault_hits(std::uint64_t id);

// A fault that lives as long as this object.
class ScopedFileFault {
 public:
  explicit ScopedFileFault(FileFault fault) : id_(inject_file_fault(std::move(fault))) {}
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
  ~ScopedFileFault() { remove_file_fault(id_); }
  int hits() const { return file_fault_hits(id_); }

 private:
  std::uint64_t id_;
};

}  // namespace corvane::platform
