// Tests only: running a task to its end, and a simulated machine with one user's folders.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::client::testing {

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  return std::move(*result);
}

// A machine root and a profile (data folder, local folder and DPAPI key) per user name.
class SimulatedUser {
 public:
  SimulatedUser() {
    env_.set("CORVANE_MACHINE_ROOT", (folder_ / "machine").string());
    use_profile("alice");
  }
  void use_profile(const std::string& user) {
    const auto profile = folder_ / ("profile-" + user);
    env_.set("USERPROFILE", profile.string());
    env_.set("APPDATA", (profile / "AppData/Roaming").string());
    env_.set("LOCALAPPDATA", (profile / "AppData/Local").string());
  }
  // A file of alice's data folder.
  std::filesystem::path data(std::string_view name) const {
    return folder_ / "profile-alice/AppData/Roaming/ai.corvane.vpn" / std::string(name);
  }

  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
};

}  // namespace corvane::client::testing
