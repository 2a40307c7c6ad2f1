// Tests only: runs one coroutine to its end on a private io_context and returns its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <utility>

namespace corvane::testkit {

template <typename T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context context;
  std::optional<T> result;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(work)); },
      boost::asio::detached);
  context.run();
  return std::move(*result);
}

}  // namespace corvane::testkit
