// Tests only: a private CORVANE_PIPE_NAMESPACE for one test (pipes and mutexes of the test never
// meet those of other tests running in parallel), removed with everything in it afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace corvane::platform::testing {

// Gives the current test its own CORVANE_PIPE_NAMESPACE and removes the namespace folder after.
class ScopedObjectNamespace {
 public:
  ScopedObjectNamespace() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = std::string("t") + std::to_string(::getpid()) + "-" + (info != nullptr ? info->name() : "none");
    saved_ = get_env("CORVANE_PIPE_NAMESPACE");
    set_env("CORVANE_PIPE_NAMESPACE", name_);
  }
  ~ScopedObjectNamespace() {
    std::error_code ignored;
    std::filesystem::remove_all("/tmp/corvane-objects/" + name_, ignored);
    if (saved_)
      set_env("CORVANE_PIPE_NAMESPACE", *saved_);
    else
      unset_env("CORVANE_PIPE_NAMESPACE");
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace corvane::platform::testing
