// The asynchronous runtime that cvcli's commands run on: an I/O context with up to one worker
// thread per processor, whose threads start when work first needs them. One starts with the
// runtime; another starts whenever a task is handed to the runtime while the tasks given and not
// yet done outnumber the threads. A task is one run of a handler: a coroutine that waits for a
// timer, a pipe or a blocking job is no task while it waits. So a command that mostly waits
// (`mcp serve` between requests, a task poll) keeps one thread, and tasks that run side by side
// get as many as they use. Threads, once started, stay until the runtime is joined. (Blocking
// work never runs here: it goes to the blocking workers of `service_client/blocking_work.h`.)
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace corvane::cvcli {

// The threads of one runtime and the tasks given to them.
class RuntimeThreads {
 public:
  RuntimeThreads(boost::asio::io_context& io, std::size_t max_threads) : io_(io), max_(max_threads) {}

  // A task is given to the runtime: starts a thread when the tasks given and not yet done
  // outnumber the threads, up to the limit. A task that a task of this runtime gives (the next
  // step of a coroutine, mostly) starts none: the thread giving it takes it next. Throws
  // std::system_error when the system cannot start a thread and none has started yet.
  void task_given();
  void task_done() { --unfinished_; }
  // Runs as the task it was made for: marks the thread as inside a task of this runtime, and
  // ends the task when it goes (also when the task throws).
  class Running {
   public:
    explicit Running(RuntimeThreads& threads);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    RuntimeThreads& threads_;
    const RuntimeThreads* outer_;
  };

  std::size_t started() const { return started_.load(); }
  std::size_t unfinished() const { return unfinished_.load(); }
  // Joins every thread started so far and any started meanwhile.
  void join_all();

 private:
  boost::asio::io_context& io_;
  const std::size_t max_;
  std::atomic<std::size_t> started_{0};
  std::atomic<std::size_t> unfinished_{0};
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// The runtime's executor: the I/O context's, starting threads as described above.
template <typename Inner>
class GrowingExecutor {
 public:
  GrowingExecutor(Inner inner, RuntimeThreads* threads) noexcept
      : inner_(std::move(inner)), threads_(threads) {}

  template <typename Property>
  requires boost::asio::can_query<const Inner&, Property>::value decltype(auto) query(
      const Property& property) const noexcept(boost::asio::is_nothrow_query<const Inner&, Property>::value) {
    return boost::asio::query(inner_, property);
  }

  template <typename Property>
  requires boost::asio::can_require<const Inner&, Property>::value auto require(
      const Property& property) const {
    using Result = std::decay_t<decltype(boost::asio::require(inner_, property))>;
    return GrowingExecutor<Result>(boost::asio::require(inner_, property), threads_);
  }

  template <typename Property>
  requires boost::asio::can_prefer<const Inner&, Property>::value auto prefer(
      const Property& property) const {
    using Result = std::decay_t<decltype(boost::asio::prefer(inner_, property))>;
    return GrowingExecutor<Result>(boost::asio::prefer(inner_, property), threads_);
  }

  template <typename Function>
  void execute(Function&& function) const {
    threads_->task_given();
    boost::asio::execution::execute(inner_,
                                    [threads = threads_, f = std::forward<Function>(function)]() mutable {
                                      RuntimeThreads::Running running(*threads);
                                      std::move(f)();
                                    });
  }

  friend bool operator==(const GrowingExecutor& a, const GrowingExecutor& b) noexcept {
    return a.threads_ == b.threads_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const GrowingExecutor& a, const GrowingExecutor& b) noexcept { return !(a == b); }

 private:
  template <typename>
  friend class GrowingExecutor;

  Inner inner_;
  RuntimeThreads* threads_;
};

class GrowingRuntime {
 public:
  using executor_type = GrowingExecutor<boost::asio::io_context::executor_type>;

  // Starts the first thread; throws std::system_error when it cannot.
  explicit GrowingRuntime(std::size_t max_threads);
  ~GrowingRuntime();  // stops what is left and joins
  GrowingRuntime(const GrowingRuntime&) = delete;
  GrowingRuntime& operator=(const GrowingRuntime&) = delete;

  executor_type get_executor() noexcept { return executor_type(io_.get_executor(), &threads_); }
  // Waits until the runtime has no work left, then joins its threads.
  void join();
  std::size_t started_threads() const { return threads_.started(); }
  // Tasks given and not yet returned from (a task's result may be seen a moment before).
  std::size_t unfinished_tasks() const { return threads_.unfinished(); }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  RuntimeThreads threads_;
};

}  // namespace corvane::cvcli
