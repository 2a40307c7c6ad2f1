// Tests only, Windows: an outside client of a named pipe, written against the plain Win32 calls
// and nothing of this code base, as socat is on the stand-in. It opens the pipe named by its
// argument, writes its standard input into it, and copies what the server answers to its standard
// output until the server closes the connection or the time-out passes.
//
// Usage: pipe_peer [--anonymous] SECONDS \\.\pipe\NAME
//   --anonymous  opens the pipe as the anonymous account (ImpersonateAnonymousToken): another
//                account than the pipe creator's, which a creator-only pipe refuses.
// Exit codes: 0 the server closed the connection; 1 the pipe could not be opened or used (the
// system's error number on standard error as "error N"); 2 bad arguments; 3 the time-out passed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kChunk = 65536;

int fail(const char* what, DWORD error) {
  std::fprintf(stderr, "pipe_peer: %s failed: error %lu\n", what, static_cast<unsigned long>(error));
  return 1;
}

// One overlapped operation on `pipe`, waited for until `deadline` (a GetTickCount64 value).
// False with the system's error, or ERROR_TIMEOUT once the deadline has passed.
bool wait_for(HANDLE pipe, OVERLAPPED& operation, BOOL started, ULONGLONG deadline, DWORD& transferred,
              DWORD& error) {
  if (!started && ::GetLastError() != ERROR_IO_PENDING) {
    error = ::GetLastError();
    return false;
  }
  const ULONGLONG now = ::GetTickCount64();
  const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  if (::WaitForSingleObject(operation.hEvent, left) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &operation);
    ::GetOverlappedResult(pipe, &operation, &transferred, TRUE);
    error = ERROR_TIMEOUT;
    return false;
  }
  if (!::GetOverlappedResult(pipe, &operation, &transferred, FALSE)) {
    error = ::GetLastError();
    return false;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int at = 1;
  const bool anonymous = argc > at && std::wcscmp(argv[at], L"--anonymous") == 0;
  if (anonymous) ++at;
  if (argc != at + 2) {
    std::fprintf(stderr, "usage: pipe_peer [--anonymous] SECONDS \\\\.\\pipe\\NAME\n");
    return 2;
  }
  const ULONGLONG deadline = ::GetTickCount64() + 1000ull * std::wcstoul(argv[at], nullptr, 10);
  const wchar_t* name = argv[at + 1];

  // Everything on standard input first, as socat reads it (the tests give a few lines).
  std::string input;
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  char buffer[kChunk];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(in, buffer, kChunk, &read, nullptr) || read == 0) break;
    input.append(buffer, read);
  }

  if (anonymous && !::ImpersonateAnonymousToken(::GetCurrentThread()))
    return fail("ImpersonateAnonymousToken", ::GetLastError());
  const HANDLE pipe = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return fail("CreateFileW", ::GetLastError());
  if (anonymous) ::RevertToSelf();

  OVERLAPPED operation{};
  operation.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD transferred = 0;
  DWORD error = 0;
  for (std::size_t written = 0; written < input.size(); written += transferred) {
    ::ResetEvent(operation.hEvent);
    const BOOL started = ::WriteFile(pipe, input.data() + written, static_cast<DWORD>(input.size() - written),
                                     nullptr, &operation);
    if (!wait_for(pipe, operation, started, deadline, transferred, error))
      return error == ERROR_TIMEOUT ? 3 : fail("WriteFile", error);
  }
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  for (;;) {
    ::ResetEvent(operation.hEvent);
    const BOOL started = ::ReadFile(pipe, buffer, kChunk, nullptr, &operation);
    if (!wait_for(pipe, operation, started, deadline, transferred, error)) {
      if (error == ERROR_BROKEN_PIPE) return 0;  // the server closed its end
      return error == ERROR_TIMEOUT ? 3 : fail("ReadFile", error);
    }
    DWORD put = 0;
    ::WriteFile(out, buffer, transferred, &put, nullptr);
  }
}
