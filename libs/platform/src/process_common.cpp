// What the child-process implementations share on every system: moving the objects and writing
// a whole buffer.
#include "platform/process.h"

#include <utility>

namespace corvane::platform {

// Closes what this end holds before taking over the other's fd_, which becomes -1 so that one
// object owns it. Without the self check, an assignment to itself would close its own end.
PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status PipeEnd::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    CORVANE_TRY(const std::size_t n, write(bytes));
    // A write may take only part of the buffer, and the loop goes on with the rest. Zero bytes
    // taken would leave the rest unchanged and loop forever.
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(n);
  }
  return {};
}

// The source's ids become -1, so its destructor does not act on the child that moved here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      group_handle_(std::exchange(other.group_handle_, -1)),
      own_group_(other.own_group_),
      status_(std::move(other.status_)),
      cpu_times_(other.cpu_times_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Must run before the fields are overwritten, while the old child's ids are still known.
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    group_handle_ = std::exchange(other.group_handle_, -1);
    own_group_ = other.own_group_;
    status_ = std::move(other.status_);
    cpu_times_ = other.cpu_times_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  release();
}

}  // namespace corvane::platform
