// Tests only: environment variables changed for one test and restored afterwards.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"

namespace corvane::platform::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        set_env(it->first, *it->second);
      } else {
        unset_env(it->first);
      }
    }
  }

  // Sets (a value) or removes (nullopt) the variable until this object ends.
  void set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, get_env(name));
    if (value) {
      set_env(name, *value);
    } else {
      unset_env(name);
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace corvane::platform::testing
