// Machine-wide start-up arbitration: the first desktop client owns the named mutex
// "Global\com.corvane.vpn-startup-arbitration" for its whole life; a later process that cannot
// take it within kStartupArbitrationWait ends with exit code 0 before the application is set up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/named_mutex.h"
#include "shell/app.h"

namespace corvane::client {

inline constexpr std::string_view kApplicationIdentifier = "com.corvane.vpn";
inline constexpr std::string_view kStartupMutexName = "Global\\com.corvane.vpn-startup-arbitration";
inline constexpr std::chrono::milliseconds kStartupArbitrationWait{1000};
inline constexpr int kOsErrorAccessDenied = 5;

class StartupArbitrationGuard {
 public:
  StartupArbitrationGuard() = default;
  StartupArbitrationGuard(std::optional<platform::NamedMutex> handle, bool won, bool skipped,
                          bool denied = false)
      : handle_(std::move(handle)), won_(won), skipped_(skipped), denied_(denied) {}
  StartupArbitrationGuard(StartupArbitrationGuard&&) noexcept = default;
  StartupArbitrationGuard& operator=(StartupArbitrationGuard&&) noexcept = default;
  // Releases the mutex when won (a failure is ignored), then closes the handle; nothing when
  // arbitration was skipped.
  ~StartupArbitrationGuard();

  bool won() const { return won_; }
  bool skipped() const { return skipped_; }
  // Lost because the mutex exists and this account may not open it (another user's client).
  bool denied() const { return denied_; }
  // The application runs as the client: the mutex stays owned until the process ends, when it
  // is abandoned rather than released.
  void keep_until_process_end();
  // Gives the mutex back now (when won) rather than at process end, so that a launch started
  // from here on wins the arbitration at once; the guard is empty afterwards.
  void release();

 private:
  std::optional<platform::NamedMutex> handle_;
  bool won_ = false;
  bool skipped_ = false;
  bool denied_ = false;
};

// Creates the mutex with initial ownership and, when it already existed, waits at most `wait`.
StartupArbitrationGuard arbitrate_startup(std::string_view mutex_name = kStartupMutexName,
                                          std::chrono::milliseconds wait = kStartupArbitrationWait);

// The "windows-startup-arbitration" plugin, registered only when arbitration was neither won
// nor skipped: its set-up ends the process (the shell cleans up and returns code 0).
// `before_exit` runs first (the client notes that the arbitration ended it; tests slow the end).
std::unique_ptr<shell::Plugin> make_startup_arbitration_plugin(std::function<void()> before_exit = {});

}  // namespace corvane::client
