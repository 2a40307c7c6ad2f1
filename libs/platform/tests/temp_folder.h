// A fresh folder per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include "platform/file_system.h"

namespace corvane::platform::testing {

class TempFolder {
 public:
  TempFolder() {
    auto dir = create_unique_directory(std::filesystem::temp_directory_path(), "corvane-platform-test-");
    // ASSERT_TRUE returns from its function and so cannot be used in a constructor; a failed
    // creation is recorded as a test failure and path_ stays empty.
    EXPECT_TRUE(dir.ok());
    if (dir) path_ = *dir;
  }
  ~TempFolder() { (void)remove_tree(path_); }
  const Path& path() const { return path_; }
  Path operator/(std::string_view name) const { return path_ / std::string(name); }

 private:
  Path path_;
};

}  // namespace corvane::platform::testing
