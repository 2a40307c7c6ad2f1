#include "growing_runtime.h"

#include <system_error>

namespace corvane::cvcli {

namespace {

// The runtime whose task the calling thread runs, if any.
thread_local const RuntimeThreads* running_in = nullptr;

}  // namespace

RuntimeThreads::Running::Running(RuntimeThreads& threads) : threads_(threads), outer_(running_in) {
  running_in = &threads;
}

RuntimeThreads::Running::~Running() {
  running_in = outer_;
  threads_.task_done();
}

void RuntimeThreads::task_given() {
  const std::size_t unfinished = ++unfinished_;
  if (running_in == this) return;
  if (unfinished <= started_.load() || started_.load() >= max_) return;
  std::lock_guard lock(mutex_);
  if (unfinished_.load() <= started_.load() || started_.load() >= max_) return;
  try {
    threads_.emplace_back([this] { io_.run(); });
  } catch (const std::system_error&) {
    if (started_.load() == 0) {
      --unfinished_;
      throw;
    }
    return;  // the threads there are run the task a little later
  }
  ++started_;
}

void RuntimeThreads::join_all() {
  for (;;) {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mutex_);
      joining.swap(threads_);
    }
    if (joining.empty()) return;
    for (auto& thread : joining) thread.join();
  }
}

GrowingRuntime::GrowingRuntime(std::size_t max_threads)
    : work_(boost::asio::make_work_guard(io_)), threads_(io_, std::max<std::size_t>(max_threads, 1)) {
  // The first thread at once, so that a runtime that cannot start one fails here.
  threads_.task_given();
  threads_.task_done();
}

GrowingRuntime::~GrowingRuntime() {
  work_.reset();
  io_.stop();
  threads_.join_all();
}

void GrowingRuntime::join() {
  work_.reset();
  threads_.join_all();
}

}  // namespace corvane::cvcli
