/*
 * Tells a coroutine that something in one folder changed, without saying what, by means of inotify
 * and Asio. open registers the watch and hands the descriptor to a stream, which then owns it.
 * wait_changed returns once events are queued and empties the queue, so a burst of changes can
 * count as one. Changes inside subfolders are not covered.
 */
#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/os_error.h"

namespace corvane::platform {

namespace asio = boost::asio;

struct FolderWatch::State {
  asio::posix::stream_descriptor stream;
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;
FolderWatch::~FolderWatch() = default;

Result<FolderWatch> FolderWatch::open(const asio::any_io_executor& executor, const Path& path) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return last_os_error();
  // IN_ONLYDIR is no event: it makes the registration fail when the path is not a folder.
  constexpr std::uint32_t kChanges = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd, path.c_str(), kChanges) < 0) {
    const int error = errno;
    ::close(fd);
    if (error == ENOENT) return make_os_error(os_error::kPathNotFound);
    errno = error;
    return last_os_error();
  }
  return FolderWatch(std::make_unique<State>(State{asio::posix::stream_descriptor(executor, fd)}));
}

asio::awaitable<Status> FolderWatch::wait_changed() {
  asio::posix::stream_descriptor& stream = state_->stream;
  // One event needs at most 16 bytes plus a 256-byte name, so it fits easily.
  std::array<char, 4096> events{};
  for (;;) {
    // Whatever is queued already counts; otherwise wait for the next change.
    const ssize_t n = ::read(stream.native_handle(), events.data(), events.size());
    if (n > 0) {
      // The descriptor is non-blocking, so this ends when the queue is empty.
      while (::read(stream.native_handle(), events.data(), events.size()) > 0) {
      }
      co_return Status{};
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) co_return last_os_error();
    auto [ec] = co_await stream.async_wait(asio::posix::stream_descriptor::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error(ec.message());
  }
}

}  // namespace corvane::platform
