// Tests only: a simulated machine of the test's own (docs/platform.md, "Machine root"), the same
// on every system: a fresh root, the machine's variables pointing into it, its layout created,
// and everything restored and removed at scope end.
//
//   ProgramData, SystemRoot   the Windows texts C:\ProgramData and C:\Windows, which lie in the
//                             root of a simulated machine (SystemRoot keeps naming the system's
//                             own folder to Windows itself, which its components need)
//   USERNAME                  the given user name
//   USERPROFILE, APPDATA,     host paths inside the root: <root>/Users/<name>,
//   LOCALAPPDATA, TMP, TEMP   .../AppData/Roaming, .../AppData/Local, .../AppData/Local/Temp
//
// Folders a test makes with TempFolder after this lie in the machine's temporary folder, so
// inside the root, on Windows (TMP); on Linux TempFolder keeps the host's (TMPDIR). The root is
// made with the standard library alone, so a test of any facility can have a machine.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "base/random.h"
#include "platform/machine.h"
#include "platform/testing/scoped_env.h"

namespace corvane::platform::testing {

class ScopedMachine {
 public:
  explicit ScopedMachine(const std::string& user_name = "li") : root_(make_root()) {
    env_.set(std::string(kMachineRootVariable), root_.string());
    env_.set("USERNAME", user_name);
    env_.set("ProgramData", "C:\\ProgramData");
    env_.set("SystemRoot", "C:\\Windows");
    const std::filesystem::path profile = root_ / "Users" / std::u8string(user_name.begin(), user_name.end());
    const std::filesystem::path local = profile / "AppData" / "Local";
    env_.set("USERPROFILE", profile.string());
    env_.set("APPDATA", (profile / "AppData" / "Roaming").string());
    env_.set("LOCALAPPDATA", local.string());
    env_.set("TMP", (local / "Temp").string());
    env_.set("TEMP", (local / "Temp").string());
    if (auto made = ensure_machine_layout(); !made) {
      throw std::runtime_error("cannot lay out the test machine: " + made.error().message());
    }
  }
  ~ScopedMachine() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

  // The machine root (the simulated drive C:).
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view name) const { return root_ / std::string(name); }

  // Further variables for the test's lifetime (restored with the machine's).
  ScopedEnv& env() { return env_; }

 private:
  // A fresh folder that only this account may use, in the host's temporary folder.
  static std::filesystem::path make_root() {
    const auto root = std::filesystem::temp_directory_path() / ("corvane-machine-" + random_hex(8));
    if (!std::filesystem::create_directory(root))
      throw std::runtime_error("the test machine's root exists already");
    std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return root;
  }

  std::filesystem::path root_;
  ScopedEnv env_;
};

}  // namespace corvane::platform::testing
