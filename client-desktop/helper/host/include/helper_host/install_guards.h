// The clean-up guards of the elevated install, uninstall and reset runs, and the opening of the
// helper service. A guard's clean-up runs when the scope that holds it ends, on every path; a
// clean-up failure is reported on standard error only and never replaces the run's own result.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/result.h"
#include "platform/service_manager.h"

namespace corvane::helper {

// Opens "CorvaneVPNHelper" with the given access: the handle or the manager's error (1060 when
// the service does not exist, 1072 when it is marked for deletion).
Result<platform::ServiceHandle> open_helper_service_by_name(const platform::ServiceManager& manager,
                                                            std::uint32_t access);

// Rolls back a service this run created, unless the run took it out after the new service
// reported ready: sends Stop (outcome ignored) and deletes it; a failed deletion writes
// "Failed to roll back incomplete Windows service: {e}".
class IncompleteServiceGuard {
 public:
  IncompleteServiceGuard() = default;
  IncompleteServiceGuard(const IncompleteServiceGuard&) = delete;
  IncompleteServiceGuard& operator=(const IncompleteServiceGuard&) = delete;
  ~IncompleteServiceGuard();

  // Armed with the service this run created.
  void arm(platform::ServiceHandle service);
  // Takes the service out: the guard does nothing more.
  std::optional<platform::ServiceHandle> take();

 private:
  bool armed_ = false;
  std::optional<platform::ServiceHandle> service_;
};

// Restarts the helper service when a component update that stopped it ends early: absent,
// disarmed or armed. Released armed, it runs the recovery; a failure writes "Failed to recover
// Windows helper service after update: {e}" with the error's top-level text.
class UpdateRecoveryGuard {
 public:
  using Recovery = std::function<Status()>;
  explicit UpdateRecoveryGuard(Recovery recovery) : recovery_(std::move(recovery)) {}
  UpdateRecoveryGuard(const UpdateRecoveryGuard&) = delete;
  UpdateRecoveryGuard& operator=(const UpdateRecoveryGuard&) = delete;
  ~UpdateRecoveryGuard();

  void arm() { state_ = State::armed; }
  // Before the run recovers the service itself.
  void disarm() {
    if (state_ != State::absent) state_ = State::disarmed;
  }

 private:
  enum class State : std::uint8_t { disarmed = 0, armed = 1, absent = 2 };
  State state_ = State::absent;
  Recovery recovery_;
};

}  // namespace corvane::helper
