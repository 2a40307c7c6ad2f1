// Test support for the kernel-object facilities: one awaitable run to its end, and a private
// object namespace per test.
#pragma once

#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/testing/scoped_object_namespace.h"

namespace corvane::platform::testing {

// Runs one awaitable to its end on `context` and returns its value.
template <typename T>
T run_awaitable(boost::asio::io_context& context, boost::asio::awaitable<T> awaitable) {
  std::optional<T> out;
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(awaitable)); },
      boost::asio::detached);
  context.restart();
  context.run();
  return std::move(*out);
}

}  // namespace corvane::platform::testing
