// HelperStopSignal: the daemon's stop signal, a boolean with change notification. Created false
// by the daemon, never set back. Setters: the Ctrl+C listener, the service stop watcher and each
// client session on "shutdown"; observers: the listener, each session and the stop watcher.
// Setting it stores true, advances its version and wakes every waiting observer.
//
// Threading: `set()` may be called from any thread; waits and watches run on the helper's
// io_context (one thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace corvane::helper {

class HelperStopSignal {
 public:
  static std::shared_ptr<HelperStopSignal> create() {
    return std::shared_ptr<HelperStopSignal>(new HelperStopSignal());
  }

  bool is_set() const { return value_.load(std::memory_order_acquire); }
  std::uint64_t version() const;
  // Stores true; advances the version and wakes the observers the first time only.
  void set();
  // Returns once the version differs from `seen` (at once when it already does), or when the
  // wait is cancelled (the caller looks at the signal again).
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen);

  // A standing watch for an observer that cannot wait on the signal itself (a session busy reading
  // its client): `on_set` is posted to `executor` once when the signal is set (at once when it
  // already is), and runs only if the watch is still held then. Hold and drop the watch on that
  // executor's thread; it costs nothing while the signal stays unset.
  class Watch {
   public:
    Watch() = default;
    Watch(Watch&&) noexcept = default;
    Watch& operator=(Watch&& other) noexcept;
    ~Watch() { disarm(); }

   private:
    friend class HelperStopSignal;
    struct State;
    explicit Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // A callback already posted (by a setter on another thread) finds nothing to run.
    void disarm();
    std::shared_ptr<State> state_;
  };
  [[nodiscard]] Watch watch(const boost::asio::any_io_executor& executor, std::function<void()> on_set);

 private:
  HelperStopSignal() = default;
  void add_watch(const std::shared_ptr<Watch::State>& watch);
  static void notify(const std::shared_ptr<Watch::State>& watch);

  mutable std::mutex mutex_;
  std::atomic<bool> value_{false};
  std::uint64_t version_ = 0;
  std::vector<std::weak_ptr<Watch::State>> watches_;
};

// `executor` is fixed at creation (setters read it from any thread); `on_set` is only read and
// cleared on the executor's thread.
struct HelperStopSignal::Watch::State {
  State(boost::asio::any_io_executor e, std::function<void()> f)
      : executor(std::move(e)), on_set(std::move(f)) {}
  const boost::asio::any_io_executor executor;
  std::function<void()> on_set;
};

}  // namespace corvane::helper
