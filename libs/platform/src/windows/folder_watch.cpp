// Folder change notification: ReadDirectoryChangesW on the folder opened for overlapped reads,
// its completion event waited for on the event loop (asio's object_handle). One read is always
// pending from open() on, so the system keeps the changes that happen between two waits; what
// has queued up completes the next read at once, which is how changes that came together are
// taken as one.
#include "platform/folder_watch.h"

#include <windows.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "file_handles.h"
#include "platform/os_error.h"
#include "unique_handle.h"
#include "win32_error.h"

namespace corvane::platform {

namespace asio = boost::asio;

namespace {

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                           FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
// The records are not read (any completion is a change); an overflowing buffer completes as well.
constexpr std::size_t kBufferWords = 1024;

// object_handle::async_wait with asio's per-operation cancellation: the wait ends with
// operation_aborted when its slot is signalled.
template <class Token>
auto async_wait_cancellable(asio::windows::object_handle& event, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&event](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([&event](asio::cancellation_type) {
            boost::system::error_code ignored;
            event.cancel(ignored);
          });
        }
        auto executor = asio::get_associated_executor(handler, event.get_executor());
        event.async_wait(asio::bind_executor(
            executor, [handler = std::move(handler)](boost::system::error_code ec) mutable {
              auto done_slot = asio::get_associated_cancellation_slot(handler);
              if (done_slot.is_connected()) done_slot.clear();
              std::move(handler)(ec);
            }));
      },
      token);
}

}  // namespace

struct FolderWatch::State {
  State(win32::KernelHandle folder_handle, asio::windows::object_handle completion)
      : folder(std::move(folder_handle)), event(std::move(completion)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // A read still pending writes into this state: it is cancelled and waited for first.
  ~State() {
    if (!pending) return;
    ::CancelIoEx(folder.get(), &overlapped);
    DWORD ignored = 0;
    ::GetOverlappedResult(folder.get(), &overlapped, &ignored, TRUE);
  }

  // Starts the next read.
  Status start_read() {
    ::ResetEvent(event.native_handle());
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event.native_handle();
    if (!::ReadDirectoryChangesW(folder.get(), records.data(),
                                 static_cast<DWORD>(records.size() * sizeof(DWORD)), FALSE, kChanges, nullptr,
                                 &overlapped, nullptr)) {
      pending = false;
      return win32::last_win32_error("ReadDirectoryChangesW");
    }
    pending = true;
    return {};
  }

  // Whether the pending read has completed (with its error, if it failed), without waiting.
  std::optional<Status> completed() {
    DWORD bytes = 0;
    if (::GetOverlappedResult(folder.get(), &overlapped, &bytes, FALSE)) {
      pending = false;
      return Status{};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return std::nullopt;
    pending = false;
    // More changes than the buffer holds: still a change.
    if (error == ERROR_NOTIFY_ENUM_DIR) return Status{};
    return Status(win32::win32_error(error));
  }

  win32::KernelHandle folder;
  asio::windows::object_handle event;
  OVERLAPPED overlapped{};
  std::array<DWORD, kBufferWords> records{};
  bool pending = false;
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;
FolderWatch::~FolderWatch() = default;

Result<FolderWatch> FolderWatch::open(const asio::any_io_executor& executor, const Path& path) {
  auto folder = win32::open_path(path, FILE_LIST_DIRECTORY, OPEN_EXISTING, FILE_FLAG_OVERLAPPED);
  if (!folder) {
    if (folder.error().is_os(os_error::kFileNotFound)) return make_os_error(os_error::kPathNotFound);
    return std::move(folder).error();
  }
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return win32::last_win32_error("CreateEventW");
  auto state = std::make_unique<State>(std::move(*folder), asio::windows::object_handle(executor, event));
  CORVANE_TRY_STATUS(state->start_read());
  return FolderWatch(std::move(state));
}

asio::awaitable<Status> FolderWatch::wait_changed() {
  State& state = *state_;
  for (;;) {
    if (!state.pending) {
      if (auto started = state.start_read(); !started) co_return started;
    }
    if (std::optional<Status> done = state.completed()) {
      if (!*done) co_return std::move(*done);
      // Take whatever queued up behind it, leaving one read pending for the next call.
      for (;;) {
        if (auto started = state.start_read(); !started) co_return started;
        std::optional<Status> queued = state.completed();
        if (!queued) break;
        if (!*queued) co_return std::move(*queued);
      }
      co_return Status{};
    }
    auto [ec] = co_await async_wait_cancellable(state.event, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return make_os_error(os_error::kOperationAborted);
    if (ec) co_return Error(ec.message());
  }
}

}  // namespace corvane::platform
