// Threads on Windows: CreateThread with the stack reservation asked for, named with
// SetThreadDescription (looked up at run time: systems before Windows 10 1607 lack it) before the
// thread runs, so the name is there from its first instruction.
#include "platform/thread.h"

#include <windows.h>

#include <memory>
#include <string>

#include "unique_handle.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {
namespace {

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFunction set_thread_description() {
  static const auto function = [] {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel == nullptr ? nullptr
                             : reinterpret_cast<SetThreadDescriptionFunction>(
                                   reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")));
  }();
  return function;
}

// A thread made suspended, named, then let run. Null (with GetLastError set) when it cannot be
// made; `body` is then not run.
HANDLE start_thread(std::string_view name, std::size_t stack_bytes, LPTHREAD_START_ROUTINE entry,
                    void* data) {
  HANDLE thread = ::CreateThread(nullptr, stack_bytes, entry, data,
                                 CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return nullptr;
  if (auto describe = set_thread_description()) (void)describe(thread, win32::to_wide_lossy(name).c_str());
  ::ResumeThread(thread);
  return thread;
}

DWORD WINAPI joined_entry(void* data) {
  (*static_cast<std::function<void()>*>(data))();
  return 0;
}

DWORD WINAPI detached_entry(void* data) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(data));
  (*body)();
  return 0;
}

}  // namespace

std::optional<ThreadFailure> run_thread_with_stack(std::string_view name, std::size_t stack_bytes,
                                                   std::function<void()> body) {
  const win32::KernelHandle thread(start_thread(name, stack_bytes, &joined_entry, &body));
  if (!thread) return ThreadFailure{ThreadStep::create, win32::last_win32_error()};
  if (::WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0)
    return ThreadFailure{ThreadStep::join, win32::last_win32_error()};
  return std::nullopt;
}

Status start_detached_thread(std::string_view name, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  const win32::KernelHandle thread(start_thread(name, 0, &detached_entry, owned.get()));
  if (!thread) return win32::last_win32_error();
  owned.release();  // the thread owns its body now
  return {};
}

}  // namespace corvane::platform
