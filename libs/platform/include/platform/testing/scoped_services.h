// Tests only: services of one test. The stand-in keeps its services database in the simulated
// machine, so a test gets a machine of its own (a fresh CORVANE_MACHINE_ROOT). On Windows the
// system's own manager holds every service of the machine: a test names its services so that no
// other test, and no installed program, has those names.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "platform/testing/scoped_env.h"

#ifndef _WIN32
#include "platform/testing/temp_folder.h"
#endif

namespace corvane::platform::testing {

class ScopedServices {
 public:
  ScopedServices() {
#ifndef _WIN32
    machine_.emplace();
    env_.set("CORVANE_MACHINE_ROOT", machine_->path().string());
    env_.set("SystemRoot", std::nullopt);
#endif
  }
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;

  // `base` followed by this process's id and a sequence number: "<base>T<pid>N<n>".
  std::string name(std::string_view base) const {
    static std::atomic<unsigned> sequence{0};
    return std::string(base) + "T" + std::to_string(current_process_id()) + "N" +
           std::to_string(sequence.fetch_add(1));
  }

 private:
  ScopedEnv env_;
#ifndef _WIN32
  std::optional<TempFolder> machine_;
#endif
};

}  // namespace corvane::platform::testing
