// A child's pipes read on the runtime's completion port (the pipe ends this side holds are
// overlapped: process.cpp), and its exit noticed by a wait on its process handle.
#include "platform/async_process.h"

#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "platform/os_error.h"
#include "win32_error.h"

namespace corvane::platform {

namespace asio = boost::asio;

namespace {

Error from_error_code(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return make_os_error(os_error::kOperationAborted);
  if (ec.category() == boost::system::system_category())
    return win32::win32_error(static_cast<unsigned long>(ec.value()));
  return Error(ec.message());
}

}  // namespace

struct AsyncPipeReader::State {
  asio::windows::stream_handle stream;
};

AsyncPipeReader::AsyncPipeReader(const asio::any_io_executor& executor, PipeEnd pipe)
    : state_(new State{asio::windows::stream_handle(executor)}) {
  if (!pipe.is_open()) return;
  const HANDLE handle = ::LongToHandle(pipe.release());
  boost::system::error_code ec;
  state_->stream.assign(handle, ec);
  if (ec) ::CloseHandle(handle);
}

AsyncPipeReader::AsyncPipeReader(AsyncPipeReader&&) noexcept = default;
AsyncPipeReader& AsyncPipeReader::operator=(AsyncPipeReader&&) noexcept = default;
AsyncPipeReader::~AsyncPipeReader() = default;

asio::awaitable<Result<std::size_t>> AsyncPipeReader::read_some(std::span<char> buffer) {
  if (!state_ || !state_->stream.is_open()) co_return make_os_error(os_error::kInvalidHandle);
  auto [ec, n] = co_await state_->stream.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::as_tuple(asio::use_awaitable));
  // The writer closed its end: the pipe is broken, which is the end of the stream.
  if (ec == asio::error::eof || ec == asio::error::broken_pipe) co_return std::size_t{0};
  if (ec) co_return from_error_code(ec);
  co_return n;
}

asio::awaitable<Result<ExitStatus>> wait_for_exit_async(ChildProcess& child) {
  for (;;) {
    auto status = child.try_wait();
    if (!status) co_return std::move(status).error();
    if (*status) co_return **status;
    if (child.exit_handle() == -1) co_return make_os_error(os_error::kInvalidHandle);
    // A duplicate of the process handle, so the child keeps its own.
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::LongToHandle(child.exit_handle()), ::GetCurrentProcess(),
                           &duplicate, SYNCHRONIZE, FALSE, 0)) {
      co_return win32::last_win32_error("DuplicateHandle");
    }
    asio::windows::object_handle exit_handle(co_await asio::this_coro::executor, duplicate);
    // The object handle's wait has no per-operation cancellation of its own: a cancellation of
    // this call cancels the wait.
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.slot().is_connected()) {
      cancellation.slot().assign([&exit_handle](asio::cancellation_type) {
        boost::system::error_code ignored;
        exit_handle.cancel(ignored);
      });
    }
    auto [ec] = co_await exit_handle.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancellation.slot().is_connected()) cancellation.slot().clear();
    if (ec) co_return from_error_code(ec);
  }
}

}  // namespace corvane::platform
