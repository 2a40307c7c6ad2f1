// Tests only: a fresh folder that a death test shares with its child. The child is a fork of the
// test where the system has fork; on Windows it is this program started again, running the test
// from its start, so there the folder's path reaches it through the environment it inherits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane {

class DeathTestFolder {
 public:
  // `variable` names the folder in the environment; one per test suite.
  explicit DeathTestFolder(const std::string& variable) {
    if (auto inherited = platform::get_env(variable)) {
      path_ = platform::utf8_path(*inherited);  // the child: the parent's folder
      return;
    }
    folder_.emplace();
    path_ = folder_->path();
    env_.set(variable, platform::path_text(path_));
  }

  const platform::Path& path() const { return path_; }
  platform::Path operator/(std::string_view name) const {
    return path_ / platform::Path(std::u8string(name.begin(), name.end()));
  }

 private:
  std::optional<platform::testing::TempFolder> folder_;  // the parent's alone: a child may die anywhere
  platform::testing::ScopedEnv env_;
  platform::Path path_;
};

}  // namespace corvane
