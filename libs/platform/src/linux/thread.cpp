/*
 * Runs a function on a new pthread, either waiting for it or letting it go. run_thread_with_stack
 * sets the stack size and blocks until the body ends, while start_detached_thread returns once the
 * thread is created. That difference decides where the body lives: in the caller's frame for the
 * first, on the heap for the second.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>
#include <string>

#include "platform/os_error.h"

namespace corvane::platform {
namespace {

struct ThreadStart {
  std::function<void()> body;
};

void* thread_entry(void* data) {
  static_cast<ThreadStart*>(data)->body();
  return nullptr;
}

Error error_of(int code) {
  return os_error_from_errno(code);
}

}  // namespace

std::optional<ThreadFailure> run_thread_with_stack(std::string_view name, std::size_t stack_bytes,
                                                   std::function<void()> body) {
  // The new thread reads this local through a pointer, so the join below must come before the
  // frame goes away.
  ThreadStart start{std::move(body)};
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0)
    return ThreadFailure{ThreadStep::create, error_of(rc)};
  // A size that pthreads rejects, such as one below PTHREAD_STACK_MIN, skips creation and is
  // reported as a create failure.
  int rc = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attributes, &thread_entry, &start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return ThreadFailure{ThreadStep::create, error_of(rc)};
  // Linux refuses thread names longer than 15 bytes plus the terminator.
  std::string short_name(name.substr(0, 15));
  (void)pthread_setname_np(thread, short_name.c_str());
  if (int joined = pthread_join(thread, nullptr); joined != 0)
    return ThreadFailure{ThreadStep::join, error_of(joined)};
  return std::nullopt;
}

}  // namespace corvane::platform

namespace corvane::platform {
namespace {

void* detached_entry(void* data) {
  // Takes ownership before the call, so the body is destroyed when it finishes.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(data));
  (*body)();
  return nullptr;
}

}  // namespace

Status start_detached_thread(std::string_view name, std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attributes;
  if (int rc = pthread_attr_init(&attributes); rc != 0) return error_of(rc);
  int rc = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread{};
  // owned still holds the body here, so a failed create frees it on return.
  if (rc == 0) rc = pthread_create(&thread, &attributes, &detached_entry, owned.get());
  pthread_attr_destroy(&attributes);
  if (rc != 0) return error_of(rc);
  owned.release();  // the thread owns its body now
  std::string short_name(name.substr(0, 15));
  (void)pthread_setname_np(thread, short_name.c_str());
  return {};
}

}  // namespace corvane::platform
