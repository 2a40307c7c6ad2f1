// Sending an HTTP request from asynchronous code: the blocking transfer runs on the blocking
// pool, the completion comes back on the caller's executor.
//
//   asio::thread_pool blocking(4);
//   Result<HttpResponse> reply = co_await async_send(blocking.get_executor(), client, request,
//                                                    asio::use_awaitable);
//
// Cancelling the operation (for example by losing a race against a timer with the awaitable
// operators) ends the transfer at once; the result is then NetErrorKind::cancelled.
// The request's own `cancel` flag is replaced by the operation's.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>

#include "net/http_client.h"

namespace corvane::net {

namespace asio = boost::asio;

template <typename Executor, typename CompletionToken>
auto async_send(Executor blocking_pool, HttpClient client, HttpRequest request, CompletionToken&& token) {
  return asio::async_initiate<CompletionToken, void(Result<HttpResponse>)>(
      [](auto handler, Executor pool, HttpClient client, HttpRequest request) {
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
        }
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool,
                   [handler = std::move(handler), work = std::move(work), cancelled = std::move(cancelled),
                    client = std::move(client), request = std::move(request)]() mutable {
                     request.cancel = cancelled.get();
                     auto result = std::make_shared<Result<HttpResponse>>(client.send(request));
                     auto executor = work.get_executor();
                     asio::dispatch(executor, [handler = std::move(handler), work = std::move(work),
                                               cancelled, result = std::move(result)]() mutable {
                       asio::get_associated_cancellation_slot(handler).clear();
                       std::move(handler)(std::move(*result));
                     });
                   });
      },
      token, std::move(blocking_pool), std::move(client), std::move(request));
}

}  // namespace corvane::net
