// Starting a detached coroutine that its owner can cancel through a signal of its own.
//
//   struct Job { asio::cancellation_signal cancel; ... };
//   spawn_cancellable(executor, run(job), job, &Job::cancel);
//   ...
//   job->cancel.emit(asio::cancellation_type::terminal);  // on the executor
//
// Asio keeps co_spawn's cancellation handler inside the bound signal, and the coroutine's thread
// clears that handler's slot each time it resumes, also after the coroutine's own frame is gone
// (a coroutine that never suspended is resumed once more through a post). A signal owned only by
// the coroutine's parameters is destroyed with the frame, and that last resumption then reads
// freed memory. Here the completion keeps the owner, and with it the signal, until the thread
// has ended. Exceptions of the coroutine are dropped, as with asio::detached.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>
#include <utility>

namespace corvane::net {

namespace asio = boost::asio;

template <typename Executor, typename Owner>
void spawn_cancellable(const Executor& executor, asio::awaitable<void> task, std::shared_ptr<Owner> owner,
                       asio::cancellation_signal Owner::*signal) {
  asio::cancellation_signal& bound = (*owner).*signal;
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(bound.slot(),
                                              [kept = std::move(owner)](std::exception_ptr) { (void)kept; }));
}

}  // namespace corvane::net
