// Runs a callable when the enclosing scope ends, however it ends (return, exception, or a
// coroutine frame destroyed while suspended).
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace corvane {

template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { f_(); }

 private:
  F f_;
};

// Takes one off a task counter when the task's scope ends (the task added one when it was
// started).
class CountGuard {
 public:
  explicit CountGuard(std::atomic<std::uint32_t>& count) : count_(count) {}
  CountGuard(const CountGuard&) = delete;
  CountGuard& operator=(const CountGuard&) = delete;
  ~CountGuard() { count_.fetch_sub(1); }

 private:
  std::atomic<std::uint32_t>& count_;
};

}  // namespace corvane
