// Named mutexes on lock files.
//
// One file per mutex name: <namespace>/mutex/global/<name>.lock or
// <namespace>/mutex/local-<uid>/<name>.lock. Open-file-description locks on it carry the state:
//   byte 0  exclusive lock = ownership
//   byte 1  shared lock held by every open handle = the mutex exists
// From offset 16 the owner writes its process id while it owns the mutex and removes it when it
// releases; an acquirer that finds an id there knows that the previous owner never released,
// which is the abandoned case. The kernel drops the locks of a dead process by itself.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "linux/object_namespace.h"
#include "platform/os_error.h"

namespace corvane::platform {
namespace {

constexpr off_t kOwnerByte = 0;
constexpr off_t kHandleByte = 1;
constexpr off_t kRecordOffset = 16;
constexpr std::chrono::milliseconds kPollInterval{2};
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::string_view kLocalPrefix = "Local\\";

struct Location {
  std::string dir;
  mode_t dir_mode;
  mode_t file_mode;
  std::string file;
};

Result<Location> locate(std::string_view name) {
  bool global = false;
  if (name.starts_with(kGlobalPrefix)) {
    global = true;
    name.remove_prefix(kGlobalPrefix.size());
  } else if (name.starts_with(kLocalPrefix)) {
    name.remove_prefix(kLocalPrefix.size());
  }
  if (name.empty() || name.find('\\') != std::string_view::npos) {
    return make_os_error(os_error::kInvalidName);
  }
  CORVANE_TRY(std::string root, object_namespace::root());
  CORVANE_TRY_STATUS(object_namespace::ensure_dir(root + "/mutex", 01777));
  Location location;
  if (global) {
    location.dir = root + "/mutex/global";
    location.dir_mode = 01777;
    location.file_mode = 0666;
  } else {
    location.dir = root + "/mutex/local-" + std::to_string(::geteuid());
    location.dir_mode = 0700;
    location.file_mode = 0600;
  }
  location.file = location.dir + "/" + object_namespace::component(name, /*fold_case=*/false) + ".lock";
  return location;
}

}  // namespace

unsigned wait_result_code(MutexWaitResult result) {
  switch (result) {
    case MutexWaitResult::acquired:
      return 0;
    case MutexWaitResult::abandoned:
      return 0x80;
    case MutexWaitResult::timed_out:
      return 258;
  }
  return 0xFFFFFFFFu;
}

struct NamedMutex::State {
  int fd = -1;
  bool already_existed = false;
  int recursion = 0;  // > 0 while this handle owns the mutex

  ~State() {
    if (fd >= 0) ::close(fd);  // drops both locks; a record left behind marks abandonment
  }

  Status write_record() {
    const std::string record = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, kRecordOffset) != 0) return last_os_error();
    if (::pwrite(fd, record.data(), record.size(), kRecordOffset) != static_cast<ssize_t>(record.size())) {
      return last_os_error();
    }
    return {};
  }

  bool has_record() const {
    char byte = 0;
    return ::pread(fd, &byte, 1, kRecordOffset) == 1;
  }
};

NamedMutex::NamedMutex(std::unique_ptr<State> state) : state_(std::move(state)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

Result<NamedMutex> NamedMutex::create(std::string_view name, bool initial_owner) {
  CORVANE_TRY(Location location, locate(name));
  CORVANE_TRY_STATUS(object_namespace::ensure_dir(location.dir, location.dir_mode));
  auto state = std::make_unique<State>();
  state->fd = ::open(location.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, location.file_mode);
  if (state->fd < 0) return last_os_error().context("Cannot open mutex " + std::string(name));
  ::fchmod(state->fd, location.file_mode);

  CORVANE_TRY(bool existed, object_namespace::is_locked(state->fd, kHandleByte, 1));
  CORVANE_TRY(bool registered, object_namespace::try_lock(state->fd, false, kHandleByte, 1));
  if (!registered) return make_os_error(os_error::kAccessDenied);
  state->already_existed = existed;
  if (!existed) {
    // A new mutex: whatever an earlier generation left in the record does not apply to it.
    CORVANE_TRY(bool owner, object_namespace::try_lock(state->fd, true, kOwnerByte, 1));
    if (owner) {
      if (initial_owner) {
        CORVANE_TRY_STATUS(state->write_record());
        state->recursion = 1;
      } else {
        if (::ftruncate(state->fd, kRecordOffset) != 0) return last_os_error();
        CORVANE_TRY_STATUS(object_namespace::unlock(state->fd, kOwnerByte, 1));
      }
    } else {
      state->already_existed = true;  // another creator won the race
    }
  }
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
  if (state_->recursion > 0) {
    ++state_->recursion;
    return MutexWaitResult::acquired;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    CORVANE_TRY(bool taken, object_namespace::try_lock(state_->fd, true, kOwnerByte, 1));
    if (taken) {
      const bool abandoned = state_->has_record();
      if (auto written = state_->write_record(); !written) {
        (void)object_namespace::unlock(state_->fd, kOwnerByte, 1);
        return std::move(written).error();
      }
      state_->recursion = 1;
      return abandoned ? MutexWaitResult::abandoned : MutexWaitResult::acquired;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return MutexWaitResult::timed_out;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPollInterval, deadline - now));
  }
}

Status NamedMutex::release() {
  if (!state_ || state_->recursion == 0) {
    return make_os_error(os_error::kNotOwner);
  }
  if (--state_->recursion > 0) return {};
  if (::ftruncate(state_->fd, kRecordOffset) != 0) {
    Error error = last_os_error();
    ++state_->recursion;
    return error;
  }
  return object_namespace::unlock(state_->fd, kOwnerByte, 1);
}

}  // namespace corvane::platform
