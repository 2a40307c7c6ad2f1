// Threads on Windows carry their whole name (SetThreadDescription) from their first instruction.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/thread.h"

namespace corvane::platform {
namespace {

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// The calling thread's name, or nothing where the system keeps none.
std::optional<std::wstring> own_thread_name() {
  // The function is looked up at run time, so the test program also loads where kernel32.dll does
  // not export it; that case yields nothing instead of a failed start.
  const auto get = reinterpret_cast<GetThreadDescriptionFunction>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (get == nullptr) return std::nullopt;
  PWSTR name = nullptr;
  if (FAILED(get(::GetCurrentThread(), &name))) return std::nullopt;
  // The system allocates the name and leaves it to the caller to free, so the text is copied out
  // before LocalFree.
  std::wstring text(name);
  ::LocalFree(name);
  return text;
}

TEST(Win32ThreadTest, ThreadsAreNamedBeforeTheyRun) {
  ASSERT_TRUE(own_thread_name()) << "this system keeps no thread names";
  std::optional<std::wstring> seen;
  // `seen` is read right after this call with no flag or lock, so the test relies on the call
  // returning only once the thread's body has finished.
  auto failure = run_thread_with_stack("corvane-context-thread \xe2\x9c\x93", 1024 * 1024,
                                       [&] { seen = own_thread_name(); });
  ASSERT_FALSE(failure);
  // The name is 26 bytes in UTF-8 (23 ASCII and 3 for the check mark) but 24 UTF-16 units here.
  EXPECT_EQ(seen, std::optional<std::wstring>(L"corvane-context-thread \u2713"))
      << "the whole name, not 15 bytes";

  // The detached thread stores its name first and sets `done` last, so a reader that sees `done`
  // may read the string.
  std::atomic<bool> done{false};
  std::optional<std::wstring> detached_seen;
  ASSERT_TRUE(start_detached_thread("corvane-detached", [&] {
    detached_seen = own_thread_name();
    done = true;
  }));
  // Nothing joins a detached thread, so this polls up to 500 times, 10 ms apart: about five
  // seconds.
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(detached_seen, std::optional<std::wstring>(L"corvane-detached"));
}

}  // namespace
}  // namespace corvane::platform
