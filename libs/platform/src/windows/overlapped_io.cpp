/*
 * Both calls cap the length to what a DWORD holds and pass run_overlapped a lambda that starts
 * ReadFile or WriteFile. It owns the event and the OVERLAPPED and blocks until the operation ends,
 * because the system uses both until then.
 */
#include "overlapped_io.h"

#include <algorithm>
#include <limits>

#include "unique_handle.h"
#include "win32_error.h"

namespace corvane::platform::win32 {

namespace {

constexpr std::size_t kMaxTransfer = std::numeric_limits<DWORD>::max();

template <typename Start>
Result<std::size_t> run_overlapped(HANDLE handle, Start start) {
  const KernelHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return last_win32_error("CreateEventW");
  OVERLAPPED operation{};
  operation.hEvent = event.get();
  // A start that completes at once also goes on to GetOverlappedResult: the lambdas pass no byte
  // counter, so the count comes from there.
  if (!start(&operation)) {
    const DWORD error = ::GetLastError();
    // ERROR_IO_PENDING means the operation is under way; with another error nothing was started to
    // wait for.
    if (error != ERROR_IO_PENDING) return win32_error(error);
  }
  DWORD transferred = 0;
  if (!::GetOverlappedResult(handle, &operation, &transferred, TRUE)) return last_win32_error();
  return static_cast<std::size_t>(transferred);
}

}  // namespace

Result<std::size_t> overlapped_read(HANDLE handle, std::span<char> buffer) {
  const auto size = static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer));
  return run_overlapped(handle, [&](OVERLAPPED* operation) {
    return ::ReadFile(handle, buffer.data(), size, nullptr, operation) != 0;
  });
}

Result<std::size_t> overlapped_write(HANDLE handle, std::string_view bytes) {
  const auto size = static_cast<DWORD>(std::min(bytes.size(), kMaxTransfer));
  return run_overlapped(handle, [&](OVERLAPPED* operation) {
    return ::WriteFile(handle, bytes.data(), size, nullptr, operation) != 0;
  });
}

}  // namespace corvane::platform::win32
