/*
 * Lets coroutines read a child's pipe and wait for its exit through Boost.Asio stream descriptors.
 * A reader takes the descriptor out of a PipeEnd and owns it from then on. Waiting for exit
 * alternates a status check with a wait on the child's exit descriptor, and errors of reads and
 * waits come back as results.
 */
#include "platform/async_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/os_error.h"

namespace corvane::platform {

namespace asio = boost::asio;

namespace {

// System codes go through errno, where last_os_error picks them up; codes of other categories keep
// only their message.
Error from_error_code(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    errno = ec.value();
    return last_os_error();
  }
  return Error(ec.message());
}

}  // namespace

struct AsyncPipeReader::State {
  asio::posix::stream_descriptor stream;
};

AsyncPipeReader::AsyncPipeReader(const asio::any_io_executor& executor, PipeEnd pipe)
    : state_(new State{asio::posix::stream_descriptor(executor)}) {
  // The stream then stays unopened, and read_some answers kInvalidHandle.
  if (!pipe.is_open()) return;
  const int fd = pipe.release();
  boost::system::error_code ec;
  state_->stream.assign(fd, ec);
  // The pipe has given up the descriptor and the stream did not take it, so it must be closed
  // here.
  if (ec) {
    ::close(fd);
    return;
  }
  state_->stream.non_blocking(true, ec);
}

AsyncPipeReader::AsyncPipeReader(AsyncPipeReader&&) noexcept = default;
AsyncPipeReader& AsyncPipeReader::operator=(AsyncPipeReader&&) noexcept = default;
AsyncPipeReader::~AsyncPipeReader() = default;

asio::awaitable<Result<std::size_t>> AsyncPipeReader::read_some(std::span<char> buffer) {
  if (!state_ || !state_->stream.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  auto [ec, n] = co_await state_->stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::as_tuple(asio::use_awaitable));
  // The end of the pipe is a successful read of 0 bytes, not an error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return from_error_code(ec);
  co_return n;
}

asio::awaitable<Result<ExitStatus>> wait_for_exit_async(ChildProcess& child) {
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return std::move(status).error();
    // The outer result says whether the check worked; the inner value is empty while the child
    // still runs.
    if (*status) co_return **status;
    if (child.exit_handle() < 0) co_return make_os_error(os_error::kInvalidHandle);
    // A duplicate of the pidfd, so the child keeps its own.
    const int fd = ::fcntl(child.exit_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return last_os_error();
    // Owns the duplicate and closes it at the end of each round. Readiness alone carries no exit
    // status, so the loop goes back to try_wait to collect it.
    asio::posix::stream_descriptor exit_handle(co_await asio::this_coro::executor, fd);
    auto [ec] = co_await exit_handle.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return from_error_code(ec);
  }
}

}  // namespace corvane::platform
