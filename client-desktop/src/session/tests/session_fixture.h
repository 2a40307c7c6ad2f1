// Tests only: a simulated user with a data folder and a DPAPI key of its own, and tokens.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_state.h"
#include "base/base64url.h"
#include "files/private_file.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/temp_folder.h"

namespace corvane::client::testing {

// A JWT whose payload is the given JSON (the signature is not checked by anyone here).
inline std::string jwt(std::string_view payload_json) {
  return base64url_encode(R"({"alg":"RS256"})") + "." + base64url_encode(payload_json) + ".c2ln";
}
inline std::string account_token(std::string_view iss, std::string_view sub, std::string_view extra = "") {
  return jwt(std::string(R"({"iss":")") + std::string(iss) + R"(","sub":")" + std::string(sub) + "\"" +
             std::string(extra) + "}");
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    env_.set("CORVANE_MACHINE_ROOT", (folder_ / "machine").string());
    use_profile("alice");
    state_ = make_app_state(OAuthConfig{"https://auth.example", "desktop1", "", ""}, make_token_cell(),
                            make_token_cell(), nullptr, nullptr, nullptr);
  }

  // Switches to another simulated user: its own data folder and DPAPI key.
  void use_profile(const std::string& user) {
    const auto profile = folder_ / ("profile-" + user);
    env_.set("USERPROFILE", profile.string());
    env_.set("APPDATA", (profile / "AppData/Roaming").string());
    env_.set("LOCALAPPDATA", (profile / "AppData/Local").string());
  }

  // The client's data folder, found as the client finds it: on Windows the C runtime's getenv does
  // not see what ScopedEnv set.
  platform::Path data_dir() const {
    return platform::utf8_path(platform::get_env("APPDATA").value_or("")) / "ai.corvane.vpn";
  }
  platform::Path data_file(std::string_view name) const { return data_dir() / std::string(name); }

  // The plaintext of a protected data file.
  std::string unprotected(std::string_view name) const {
    auto blob = read_private_file(data_file(name), 1048576);
    EXPECT_TRUE(blob.ok());
    auto plain = dpapi_unprotect(blob.ok() ? *blob : "");
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? *plain : "";
  }

  void write_protected(std::string_view name, std::string_view plaintext) {
    ASSERT_TRUE(write_private_file(data_file(name), *dpapi_protect(plaintext)).ok());
  }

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

  platform::testing::TempFolder folder_;
  platform::testing::ScopedEnv env_;
  std::shared_ptr<AppState> state_;
};

}  // namespace corvane::client::testing
