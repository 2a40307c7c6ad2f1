// Threads with a chosen stack reservation (CreateThread's dwStackSize on Windows) and a name.
// Windows: the thread is created suspended, named with SetThreadDescription (looked up at run
// time; systems without it keep no names) and then let run, so the whole name is there from its
// first instruction. Here: pthread_setname_np, cut to 15 bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace corvane::platform {

enum class ThreadStep { create, join };
struct ThreadFailure {
  ThreadStep step;
  Error error;
};
// Runs `body` on a new thread named `name` (shown by debuggers and process listings, cut to 15
// bytes here) with a stack of `stack_bytes`, and waits for it to end. Nothing on success; else
// the step that failed (creating the thread, waiting for it) with the operating-system error.
// `body` must not let an exception escape (it would end the process).
std::optional<ThreadFailure> run_thread_with_stack(std::string_view name, std::size_t stack_bytes,
                                                   std::function<void()> body);

}  // namespace corvane::platform

namespace corvane::platform {

// Starts `body` on a new detached thread named `name` (cut to 15 bytes here). Fails with the
// operating-system error when the thread cannot be created; `body` is then not run.
// `body` must not let an exception escape (it would end the process).
Status start_detached_thread(std::string_view name, std::function<void()> body);

}  // namespace corvane::platform
