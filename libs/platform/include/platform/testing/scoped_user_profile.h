// Tests only: the current user's secrets kept apart from every other test's. The stand-in keeps a
// user's data protection key and credentials in the profile, so a test gets a fresh USERPROFILE;
// on Windows they belong to the account itself and the test names its credentials uniquely.
#pragma once

#ifndef _WIN32
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"
#endif

namespace corvane::platform::testing {

class ScopedUserProfile {
 public:
#ifdef _WIN32
  ScopedUserProfile() = default;
#else
  ScopedUserProfile() {
    env_.set("USERPROFILE", profile_.path().string());
  }
#endif
  ScopedUserProfile(const ScopedUserProfile&) = delete;
  ScopedUserProfile& operator=(const ScopedUserProfile&) = delete;

#ifndef _WIN32
 private:
  TempFolder profile_;
  ScopedEnv env_;
#endif
};

}  // namespace corvane::platform::testing
