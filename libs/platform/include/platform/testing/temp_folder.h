// Tests only: a fresh private folder per test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace corvane::platform::testing {

class TempFolder {
 public:
  TempFolder() {
    auto dir = create_unique_directory(std::filesystem::temp_directory_path(), "corvane-test-");
    if (!dir) throw std::runtime_error("cannot create a test folder: " + dir.error().message());
    path_ = *dir;
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() { (void)remove_tree(path_); }

  const Path& path() const { return path_; }
  // `name` is UTF-8 text (a narrow string is not taken as UTF-8 on every system).
  Path operator/(std::string_view name) const {
    return path_ / Path(std::u8string(name.begin(), name.end()));
  }

 private:
  Path path_;
};

}  // namespace corvane::platform::testing
