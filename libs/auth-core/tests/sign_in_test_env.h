// Tests only: a simulated machine of its own for one test (machine root, user profile, APPDATA,
// LOCALAPPDATA, pipe namespace) with the sign-in variables cleared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"

namespace corvane::cvcli::auth::testing {

// Points the machine root and the profile variables into one temporary folder and clears the
// sign-in settings, so code that reads the environment starts each test alike. Construct it before
// anything loads its configuration; a test then adds its own settings with set() and checks the
// results under the directories the accessors return.
class SignInTestEnv {
 public:
  SignInTestEnv() {
    const auto profile = folder_.path() / "Users" / "tester";
    env_.set("CORVANE_MACHINE_ROOT", folder_.path().string());
    env_.set("USERPROFILE", profile.string());
    env_.set("APPDATA", (profile / "AppData" / "Roaming").string());
    env_.set("LOCALAPPDATA", (profile / "AppData" / "Local").string());
    for (const char* name :
         {"CVCLI_AUTH_PROVIDER", "CVCLI_LINK_BROKER_ENDPOINT", "CVCLI_LINK_BROKER_CAPABILITY",
          "CVCLI_LINK_BROKER_DESCRIPTOR", "CVCLI_ENV", "CVCLI_AUTH_ISSUER", "CVCLI_AUTH_CLIENT_ID",
          "CVCLI_AUTH_AUDIENCE", "CVCLI_ASR_AUDIENCE", "CVCLI_TIMEOUT_SECONDS", "CORVANE_BROWSER"}) {
      env_.set(name, std::nullopt);
    }
    // Only the parents are made: the CVCLI directories that tool_dir() and local_dir() name do not
    // exist yet.
    std::filesystem::create_directories(profile / "AppData" / "Roaming");
    std::filesystem::create_directories(profile / "AppData" / "Local");
  }

  std::filesystem::path root() const { return folder_.path(); }
  std::filesystem::path tool_dir() const {
    return folder_.path() / "Users" / "tester" / "AppData" / "Roaming" / "CVCLI";
  }
  std::filesystem::path local_dir() const {
    return folder_.path() / "Users" / "tester" / "AppData" / "Local" / "CVCLI";
  }
  // An empty optional clears the variable, as the constructor does for the sign-in settings.
  void set(const std::string& name, std::optional<std::string> value) { env_.set(name, std::move(value)); }

 private:
  // Declared first and so destroyed last: the folder outlives env_, whose variables hold paths
  // inside it.
  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  platform::testing::ScopedObjectNamespace namespace_;
};

}  // namespace corvane::cvcli::auth::testing
