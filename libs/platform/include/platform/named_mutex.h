// Named mutexes shared between processes ("Global\NAME" machine-wide, "Local\NAME" per user
// session; a name without prefix is Local, as on Windows).
//
// A mutex exists while some handle of it is open in a live process. Ownership belongs to one
// handle at a time; a handle that already owns the mutex may wait again (counted, like a thread
// re-entering on Windows) and must release as often. When the owner dies, or closes its handle
// without releasing, the mutex is abandoned: the next wait acquires it with the result
// `abandoned` (WAIT_ABANDONED), which callers usually count as acquired.
//
// Names are case-sensitive. The namespace is the simulated machine's (CORVANE_PIPE_NAMESPACE).
// Blocking: waits sleep the calling thread (bounded by their time-out); run them on the blocking
// pool in asynchronous code.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

enum class MutexWaitResult {
  acquired,   // WAIT_OBJECT_0 (0)
  abandoned,  // WAIT_ABANDONED (0x80): acquired; the previous owner ended without releasing
  timed_out,  // WAIT_TIMEOUT (258)
};

// The Windows wait-result number of a wait result (0, 0x80, 258).
unsigned wait_result_code(MutexWaitResult result);

class NamedMutex {
 public:
  // Creates the mutex or opens the existing one. With `initial_owner` a newly created mutex is
  // owned by this handle at once; an existing one is only opened (check already_existed()).
  // Errors: 123 for an empty name or a bad prefix; 5 when the namespace cannot be used.
  static Result<NamedMutex> create(std::string_view name, bool initial_owner);

  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  // Closing the handle while owning abandons the mutex.
  ~NamedMutex();

  // Whether another handle had the mutex open when this one was created (error 183 on Windows).
  bool already_existed() const;

  // Waits at most `timeout` for ownership.
  Result<MutexWaitResult> wait(std::chrono::milliseconds timeout);

  // Gives ownership up (once per successful wait). Error 288 when this handle does not own it.
  Status release();

  bool owned() const;

  struct State;

 private:
  explicit NamedMutex(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::platform
