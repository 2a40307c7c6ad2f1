// Tests only: running one coroutine to its end on a private I/O context, and reading files back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/file_system.h"

namespace corvane::client::testing {

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

template <typename T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store_result(std::move(task), &out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// The file's bytes, or "<unreadable>".
inline std::string read_text(const std::filesystem::path& path) {
  auto text = platform::read_file_bounded(path, 1 << 24);
  return text ? *text : std::string("<unreadable>");
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (auto entries = platform::list_directory(folder)) {
    for (const auto& entry : *entries) names.push_back(entry.name);
  }
  return names;
}

}  // namespace corvane::client::testing
