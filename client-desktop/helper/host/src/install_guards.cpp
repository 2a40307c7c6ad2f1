/*
 * Undoes an install or update that returns early. One guard holds a newly created service and
 * stops and deletes it; the other runs a recovery callback. Their destructors can return no
 * Status, so failures are reported as text.
 */
#include "helper_host/install_guards.h"

#include <string>

#include "helper_host/service_runtime.h"
#include "helper_install/installer_output.h"

namespace corvane::helper {

Result<platform::ServiceHandle> open_helper_service_by_name(const platform::ServiceManager& manager,
                                                            std::uint32_t access) {
  return manager.open_service(kHelperServiceName, access);
}

IncompleteServiceGuard::~IncompleteServiceGuard() {
  // take() leaves armed_ set but empties service_, so the second test is what turns the guard off
  // after a successful install.
  if (!armed_ || !service_) return;
  platform::ServiceHandle service = std::move(*service_);
  service_.reset();
  (void)service.control(platform::service::kControlStop);
  if (auto removed = service.remove(); !removed) {
    report(service_call_error("Failed to roll back incomplete Windows service") + "\n");
  }
}

void IncompleteServiceGuard::arm(platform::ServiceHandle service) {
  armed_ = true;
  service_.emplace(std::move(service));
}

std::optional<platform::ServiceHandle> IncompleteServiceGuard::take() {
  return std::exchange(service_, std::nullopt);
}

UpdateRecoveryGuard::~UpdateRecoveryGuard() {
  if (state_ == State::absent) return;
  // The state changes before the callback runs, so recovery is tried at most once.
  const State previous = std::exchange(state_, State::disarmed);
  if (previous != State::armed || !recovery_) return;
  if (Status recovered = recovery_(); !recovered) {
    report("Failed to recover Windows helper service after update: " + recovered.error().message() + "\n");
  }
}

}  // namespace corvane::helper
