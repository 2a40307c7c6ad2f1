// Tests only: a forked child process that runs a function and reports back through a pipe.
#pragma once

#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace corvane::platform::testing {

// A forked child that runs `body` and exits with its return value. The child can send single
// bytes to the parent (`signal_parent`); the parent waits for them with a bound.
class ForkedChild {
 public:
  using Body = std::function<int(ForkedChild&)>;

  explicit ForkedChild(Body body) {
    int to_parent[2];
    int to_child[2];
    if (::pipe(to_parent) != 0) return;
    if (::pipe(to_child) != 0) {
      ::close(to_parent[0]);
      ::close(to_parent[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      write_fd_ = to_parent[1];
      read_fd_ = to_child[0];
      ::_exit(body(*this));
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    read_fd_ = to_parent[0];
    write_fd_ = to_child[1];
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }

  pid_t pid() const { return pid_; }

  // In the child.
  void signal_parent(char byte) { (void)!::write(write_fd_, &byte, 1); }
  void send(const std::string& text) { (void)!::write(write_fd_, text.data(), text.size()); }
  // The next byte from the parent (signal_child), or 0 when none came within the bound.
  char wait_for_parent(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return wait_for_signal(bound);
  }

  // In the parent. A child forked while other threads of the parent allocate can inherit a lock
  // of the allocator held (the sanitizers' allocator takes none around fork) and hang at its first
  // allocation: fork early, while those threads are idle, and let the child start on a signal.
  void signal_child(char byte) { (void)!::write(write_fd_, &byte, 1); }
  // The next byte from the child, or 0 when none came within the bound.
  char wait_for_signal(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(read_fd_, &set);
    timeval tv{static_cast<time_t>(bound.count() / 1000),
               static_cast<suseconds_t>((bound.count() % 1000) * 1000)};
    if (::select(read_fd_ + 1, &set, nullptr, nullptr, &tv) != 1) return 0;
    char byte = 0;
    return ::read(read_fd_, &byte, 1) == 1 ? byte : 0;
  }
  // Everything the child sends until it exits.
  std::string read_all() {
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(read_fd_, buffer, sizeof(buffer))) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

  void kill_now() { ::kill(pid_, SIGKILL); }
  // The child's exit code, or -signal when it was killed.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int write_fd_ = -1;
  bool reaped_ = false;
};

}  // namespace corvane::platform::testing
