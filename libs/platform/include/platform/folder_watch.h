// Change notification for one folder: a task waits until an entry in the folder is created,
// written, renamed, truncated or removed, instead of looking at the folder again and again.
//
// Windows: ReadDirectoryChangesW on the folder opened for overlapped reads, its completion event
// waited for on the runtime's event loop; the watch keeps one read pending from open() on, so
// changes between two waits are kept by the system. Here: inotify, read through the event loop.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "platform/file_system.h"

namespace corvane::platform {

class FolderWatch {
 public:
  // Watches the folder `path` (not its subfolders). Errors: 3 when it is missing, or the system's.
  static Result<FolderWatch> open(const boost::asio::any_io_executor& executor, const Path& path);

  FolderWatch(FolderWatch&&) noexcept;
  FolderWatch& operator=(FolderWatch&&) noexcept;
  ~FolderWatch();

  // Waits until something changed in the folder since the last call (or since the watch was
  // opened); changes that came together are reported once. Cancellable through asio's
  // per-operation cancellation.
  boost::asio::awaitable<Status> wait_changed();

  struct State;

 private:
  explicit FolderWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::platform
