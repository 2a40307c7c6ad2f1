#include "helper_host/install_guards.h"

#include <cstdio>
#include <string>

#include "helper_host/service_runtime.h"

namespace corvane::helper {

namespace {

void report(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The error's own text without the causes chained after it.
std::string top_level_text(const Error& error) {
  const std::string& message = error.message();
  return message.substr(0, message.find(": "));
}

}  // namespace

Result<platform::ServiceHandle> open_helper_service_by_name(const platform::ServiceManager& manager,
                                                            std::uint32_t access) {
  return manager.open_service(kHelperServiceName, access);
}

IncompleteServiceGuard::~IncompleteServiceGuard() {
  if (!armed_ || !service_) return;
  platform::ServiceHandle service = std::move(*service_);
  service_.reset();
  (void)service.control(platform::service::kControlStop);
  if (auto removed = service.remove(); !removed) {
    report(std::string("Failed to roll back incomplete Windows service: ") + kServiceCallErrorText);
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
  const State previous = std::exchange(state_, State::disarmed);
  if (previous != State::armed || !recovery_) return;
  if (Status recovered = recovery_(); !recovered) {
    report("Failed to recover Windows helper service after update: " + top_level_text(recovered.error()));
  }
}

}  // namespace corvane::helper
