// HelperStopSignal: the daemon's stop signal, a boolean with change notification. Created false
// by the daemon, never set back. Setters: the Ctrl+C listener, the service stop watcher and each
// client session on "shutdown"; observers: the listener, each session and the stop watcher.
// Setting it stores true, advances its version and wakes every waiting observer.
//
// Threading: `set()` may be called from any thread; waits run on the helper's io_context.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::helper {

class HelperStopSignal {
 public:
  static std::shared_ptr<HelperStopSignal> create() {
    return std::shared_ptr<HelperStopSignal>(new HelperStopSignal());
  }

  bool is_set() const;
  std::uint64_t version() const;
  // Stores true; advances the version and wakes the observers the first time only.
  void set();
  // Returns once the version differs from `seen` (at once when it already does), or when the
  // wait is cancelled (the caller looks at the signal again).
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen);

 private:
  HelperStopSignal() = default;
  mutable std::mutex mutex_;
  bool value_ = false;
  std::uint64_t version_ = 0;
  std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace corvane::helper
