// Change notification for one folder: a task waits until an entry in the folder is created,
// written, renamed, truncated or removed, instead of looking at the folder again and again.
//
// Windows: FindFirstChangeNotificationW (or ReadDirectoryChangesW) on the folder, waited for on
// the runtime's event loop. Here: inotify, read through the event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/result.h"
#include "platform/file_system.h"

namespace corvane::platform {

class FolderWatch {
 public:
  // Watches the folder `path` (not its subfolders). Errors: 3 when it is missing, or the system's.
  static Result<FolderWatch> open(const boost::asio::any_io_executor& executor, const Path& path);

  // Waits until something changed in the folder since the last call (or since the watch was
  // opened); changes that came together are reported once. Cancellable through asio's
  // per-operation cancellation.
  boost::asio::awaitable<Status> wait_changed();

 private:
  explicit FolderWatch(boost::asio::posix::stream_descriptor stream) : stream_(std::move(stream)) {}
  boost::asio::posix::stream_descriptor stream_;
};

}  // namespace corvane::platform
