// Tests only: the few promises that wine cannot show (it does not enforce access-control lists,
// ignores FILE_FLAG_FIRST_PIPE_INSTANCE, runs services as the calling user, and cannot make
// symbolic links: CreateSymbolicLinkW reports success and creates nothing) are skipped under
// wine, saying why; on Windows and on the Linux stand-ins they run.
//
//   TEST(NamedPipeTest, ForeignAccountIsRefused) {
//     CORVANE_SKIP_UNDER_WINE("wine does not enforce access-control lists");
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

namespace corvane::platform {

#ifdef _WIN32
// True when this Windows program runs under wine (ntdll exports wine_get_version).
bool running_under_wine();
#else
inline bool running_under_wine() {
  return false;
}
#endif

}  // namespace corvane::platform

// A statement of its own (safe inside if/else); the reason follows "under wine: " in the output.
#define CORVANE_SKIP_UNDER_WINE(reason)             \
  if (!::corvane::platform::running_under_wine()) { \
  } else                                            \
    GTEST_SKIP() << "under wine: " << (reason)
