// Ownership of Win32 handles: one owner, closed exactly once.
#pragma once

#include <windows.h>

#include <utility>

namespace corvane::platform::win32 {

// Owns a handle of the kind `Traits` describes:
//   struct Traits {
//     using Handle = ...;                 // HANDLE, HKEY, SC_HANDLE, ...
//     static Handle empty();              // the value that owns nothing
//     static bool valid(Handle);          // false for every "no handle" value of the kind
//     static void close(Handle);          // the matching close call
//   };
template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() noexcept = default;
  explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  Handle get() const noexcept { return handle_; }
  bool valid() const noexcept { return Traits::valid(handle_); }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the handle up without closing it.
  Handle release() noexcept { return std::exchange(handle_, Traits::empty()); }

  // Closes the owned handle (if any) and owns `handle` instead.
  void reset(Handle handle = Traits::empty()) noexcept {
    const Handle old = std::exchange(handle_, handle);
    if (Traits::valid(old)) Traits::close(old);
  }

 private:
  Handle handle_ = Traits::empty();
};

// Kernel objects: files, pipes, events, processes, threads, mutexes, tokens, jobs. Calls
// answer failure with either null or INVALID_HANDLE_VALUE; neither is owned.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle empty() noexcept { return nullptr; }
  static bool valid(Handle h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(Handle h) noexcept { ::CloseHandle(h); }
};
using KernelHandle = UniqueHandle<KernelHandleTraits>;

// Memory the system allocated for the caller with LocalAlloc (FormatMessageW's buffer,
// ConvertSidToStringSidW's text, security descriptors from SDDL).
struct LocalMemoryTraits {
  using Handle = HLOCAL;
  static Handle empty() noexcept { return nullptr; }
  static bool valid(Handle h) noexcept { return h != nullptr; }
  static void close(Handle h) noexcept { ::LocalFree(h); }
};
using LocalMemory = UniqueHandle<LocalMemoryTraits>;

}  // namespace corvane::platform::win32
