// Misbehaving tests for the guards of scripts/wine-run; disabled, so that each runs only when a
// guard's test asks for it by name.
#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(WineRunFixture, Passes) {
  SUCCEED();
}

TEST(WineRunFixture, DISABLED_NeverEnds) {
  ::Sleep(INFINITE);
}

TEST(WineRunFixture, DISABLED_EndsTheProgramWithExitCodeZero) {
  ::ExitProcess(0);
}

// Run with --gtest_repeat: the first iteration closes as usual, the second ends the program.
TEST(WineRunFixture, DISABLED_EndsTheProgramInItsSecondIteration) {
  static int runs = 0;
  if (++runs == 2) ::ExitProcess(0);
}

// wine starts a host program as a host process: wineserver -k does not know it, but it carries
// the prefix in its environment, by which the runner finds and ends it.
TEST(WineRunFixture, DISABLED_LeavesAHostProcessBehind) {
  wchar_t command[] = L"Z:\\bin\\sleep 600";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(::CreateProcessW(L"Z:\\bin\\sleep", command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &started))
      << ::GetLastError();
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
}

}  // namespace
