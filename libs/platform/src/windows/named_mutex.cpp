// Named mutexes: CreateMutexW with the system's default security, waits with WaitForSingleObject
// (WAIT_ABANDONED when the previous owner ended without releasing), ReleaseMutex.
//
// Windows gives a mutex to the thread that waited for it, while the interface gives it to the
// handle: a handle may be waited for on one thread of the blocking pool and released on another,
// and closing an owning handle abandons the mutex. So every handle has a thread of its own that
// makes all of its calls: the mutex belongs to that thread, and the thread ends when the handle
// closes, which abandons a mutex it still owns.
#include "platform/named_mutex.h"

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "object_names.h"
#include "platform/os_error.h"
#include "wide_text.h"
#include "win32_error.h"

namespace corvane::platform {

namespace {

constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

// "Global\NAME" / "Local\NAME" / "NAME" -> the system's name, with this machine's namespace.
Result<std::wstring> system_mutex_name(std::string_view name) {
  std::wstring_view prefix = L"Local\\";
  if (name.starts_with(kGlobalPrefix)) {
    prefix = L"Global\\";
    name.remove_prefix(kGlobalPrefix.size());
  } else if (name.starts_with(kLocalPrefix)) {
    name.remove_prefix(kLocalPrefix.size());
  }
  // Session\<n>\ names and further namespaces are not used by the product.
  if (name.empty() || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return make_os_error(os_error::kInvalidName);
  }
  auto wide = win32::to_wide(name);
  if (!wide) return make_os_error(os_error::kInvalidName);
  return std::wstring(prefix) + win32::namespaced_object_name(*wide);
}

}  // namespace

unsigned wait_result_code(MutexWaitResult result) {
  switch (result) {
    case MutexWaitResult::acquired:
      return WAIT_OBJECT_0;
    case MutexWaitResult::abandoned:
      return WAIT_ABANDONED;
    case MutexWaitResult::timed_out:
      return WAIT_TIMEOUT;
  }
  return WAIT_FAILED;
}

// The handle's own thread and the calls it is asked to make, one at a time.
struct NamedMutex::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::function<void()> call;  // the call the thread is to make next
  bool call_done = false;
  bool closing = false;
  std::thread thread;

  HANDLE handle = nullptr;  // used on the thread only
  bool already_existed = false;
  unsigned recursion = 0;  // how often the thread owns the mutex

  // Runs `work` on the handle's thread and waits for it.
  void run(std::function<void()> work) {
    std::unique_lock lock(mutex);
    call = std::move(work);
    call_done = false;
    changed.notify_all();
    changed.wait(lock, [this] { return call_done; });
  }

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return closing || (call && !call_done); });
      if (call && !call_done) {
        auto work = std::move(call);
        call = nullptr;
        lock.unlock();
        work();
        lock.lock();
        call_done = true;
        changed.notify_all();
        continue;
      }
      // Closing: a mutex still owned is abandoned when this thread ends.
      if (handle != nullptr) ::CloseHandle(handle);
      handle = nullptr;
      return;
    }
  }

  ~State() {
    {
      std::lock_guard lock(mutex);
      closing = true;
      changed.notify_all();
    }
    if (thread.joinable()) thread.join();
  }
};

NamedMutex::NamedMutex(std::unique_ptr<State> state) : state_(std::move(state)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

Result<NamedMutex> NamedMutex::create(std::string_view name, bool initial_owner) {
  CORVANE_TRY(std::wstring system_name, system_mutex_name(name));
  auto state = std::make_unique<State>();
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->serve(); });
  std::optional<Error> failure;
  state->run([&] {
    raw->handle = ::CreateMutexW(nullptr, initial_owner ? TRUE : FALSE, system_name.c_str());
    const DWORD error = ::GetLastError();
    if (raw->handle == nullptr) {
      failure = win32::win32_error(error).context("Cannot open mutex " + std::string(name));
      return;
    }
    // An existing mutex is only opened: the initial ownership is not granted then.
    raw->already_existed = error == ERROR_ALREADY_EXISTS;
    if (initial_owner && !raw->already_existed) raw->recursion = 1;
  });
  if (failure) return std::move(*failure);
  return NamedMutex(std::move(state));
}

bool NamedMutex::already_existed() const {
  return state_->already_existed;
}

bool NamedMutex::owned() const {
  return state_ && state_->recursion > 0;
}

Result<MutexWaitResult> NamedMutex::wait(std::chrono::milliseconds timeout) {
  if (!state_) return make_os_error(os_error::kInvalidHandle);
  State* state = state_.get();
  const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 0, INFINITE - 1));
  Result<MutexWaitResult> result = make_os_error(os_error::kInvalidHandle);
  state->run([&] {
    switch (::WaitForSingleObject(state->handle, ms)) {
      case WAIT_OBJECT_0:
        ++state->recursion;
        result = MutexWaitResult::acquired;
        break;
      case WAIT_ABANDONED:
        ++state->recursion;
        result = MutexWaitResult::abandoned;
        break;
      case WAIT_TIMEOUT:
        result = MutexWaitResult::timed_out;
        break;
      default:
        result = win32::last_win32_error("WaitForSingleObject");
    }
  });
  return result;
}

Status NamedMutex::release() {
  if (!state_) return make_os_error(os_error::kNotOwner);
  State* state = state_.get();
  Status result;
  state->run([&] {
    if (!::ReleaseMutex(state->handle)) {
      result = win32::last_win32_error();
      return;
    }
    --state->recursion;
  });
  return result;
}

}  // namespace corvane::platform
