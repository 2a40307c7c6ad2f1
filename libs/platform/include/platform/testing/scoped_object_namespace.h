// Tests only: a private CORVANE_PIPE_NAMESPACE for one test (pipes and mutexes of the test never
// meet those of other tests running in parallel), removed with everything in it afterwards.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/testing/owned_object_namespace.h"

namespace corvane::platform::testing {

// Gives the current test its own CORVANE_PIPE_NAMESPACE and removes the namespace folder after.
//
// The name is "t<pid>-<sequence>-<test name>", kept to at most 34 characters of letters, digits,
// '-' and '_', so that the platform uses it as the folder name unchanged (a longer name or
// another character would be replaced by a digest) and a test may still append "-other" for a
// second namespace of its own.
class ScopedObjectNamespace {
 public:
  ScopedObjectNamespace() : owned_(test_name()) {}
  ScopedObjectNamespace(const ScopedObjectNamespace&) = delete;
  ScopedObjectNamespace& operator=(const ScopedObjectNamespace&) = delete;

  const std::string& name() const { return owned_.name(); }
  // The namespace's folder (it exists once a pipe or mutex was made in it).
  std::filesystem::path folder() const { return owned_.folder(); }

 private:
  static constexpr std::size_t kMaxNameLength = 34;

  static std::string test_name() {
    static std::atomic<unsigned> sequence{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        "t" + std::to_string(current_process_id()) + "-" + std::to_string(sequence.fetch_add(1)) + "-";
    for (char c : std::string(info != nullptr ? info->name() : "none")) {
      if (name.size() == kMaxNameLength) break;
      const bool safe =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      name.push_back(safe ? c : '_');
    }
    return name;
  }

  OwnedObjectNamespace owned_;
};

}  // namespace corvane::platform::testing
