// Tests only: a running link broker on a private data folder and pipe namespace, with a stand-in
// of the web interface (it sees every "cvcli://token-request" and answers through the
// dispatcher's complete_token_request) and a plain pipe client.
#pragma once

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/client_events.h"
#include "app/command_dispatcher.h"
#include "base/base64url.h"
#include "base/random.h"
#include "files/app_data_dir.h"
#include "files/logging.h"
#include "files/rotating_log_file.h"
#include "helper_client/legacy_access_token.h"
#include "link_broker/link_broker.h"
#include "link_broker/token_requests.h"
#include "platform/file_system.h"
#include "platform/named_pipe.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/scoped_object_namespace.h"
#include "platform/testing/temp_folder.h"
#include "session/token_commits.h"
#include "shell/testing/recording_app.h"

namespace corvane::client::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What a client saw of one exchange: the reply bytes and how the connection ended.
struct ClientExchange {
  std::string reply;
  std::optional<Error> failure;  // opening, writing or reading failed
};

// One connection on a private event loop: write `bytes`, then read until the broker closes.
inline ClientExchange pipe_exchange(const std::string& endpoint, const std::string& bytes,
                                    std::chrono::milliseconds timeout = 10s) {
  asio::io_context io;
  ClientExchange seen;
  auto run = [&]() -> asio::awaitable<void> {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<platform::PipeStream> pipe;
    while (!pipe) {
      auto opened = platform::open_pipe(io.get_executor(), endpoint);
      if (opened) {
        pipe.emplace(std::move(*opened));
      } else if (opened.error().is_os(platform::os_error::kPipeBusy) &&
                 std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      } else {
        seen.failure = opened.error();
        co_return;
      }
    }
    if (!bytes.empty()) {
      if (auto written = co_await pipe->write_all(bytes, timeout); !written) {
        seen.failure = written.error();
        co_return;
      }
    }
    std::array<char, 65536> buffer{};
    for (;;) {
      auto n = co_await pipe->read_some(buffer, timeout);
      if (!n) {
        seen.failure = n.error();
        co_return;
      }
      if (*n == 0) co_return;
      seen.reply.append(buffer.data(), *n);
    }
  };
  asio::co_spawn(io, run(), asio::detached);
  io.run();
  return seen;
}

class BrokerFixture : public ::testing::Test {
 protected:
  explicit BrokerFixture(LinkBrokerTimings timings = short_timings()) {
    env_.set("APPDATA", (folder_.path() / "Roaming").string());
    env_.set("LOCALAPPDATA", (folder_.path() / "Local").string());
    // The committed access tokens are protected with this profile's key.
    env_.set("USERPROFILE", (folder_.path() / "Profile").string());
    // A short namespace name stays readable in the objects folder, where outside programs
    // (socat) look for the pipe's socket, and in the pipe's system name on Windows.
    env_.set("CORVANE_PIPE_NAMESPACE", namespace_name_);
    // The broker's log lines, read back by log_text().
    reset_logging_for_testing();
    if (auto log = open_rotating_log(folder_.path() / "test.log", 1 << 24, 1))
      install_logging(LoggingConfig{LogFilter::standard(std::nullopt), *log, false, false});
    broker_ = new_broker_state(timings);
    state_ = make_app_state(OAuthConfig{}, make_token_cell(), make_token_cell(),
                            make_settings_cell(AppSettings{}), nullptr, broker_);
    app_.states().manage_shared(state_);
    app_.listen(std::string(events::kCvcliTokenRequest), [this](const shell::Json& payload) {
      std::lock_guard lock(mutex_);
      token_requests_.push_back(payload);
      changed_.notify_all();
    });
    auto registry = make_core_command_registry();
    EXPECT_TRUE(register_link_broker_commands(*registry));
    dispatcher_ = std::make_shared<CommandDispatcher>(registry, io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~BrokerFixture() override {
    work_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    reset_logging_for_testing();
#ifndef _WIN32
    std::error_code ignored;
    std::filesystem::remove_all(namespace_dir(), ignored);
#endif
  }

  static LinkBrokerTimings short_timings() {
    LinkBrokerTimings timings;
    timings.listener_restart_delay = 300ms;
    timings.request_read_timeout = 300ms;
    timings.token_wait = 5s;
    timings.llm_refresh_wait = 5s;
    timings.response_write_timeout = 2s;
    return timings;
  }

  // Starts the broker and waits until its first instance waits for a client.
  Status start() {
    Status started = start_link_broker(app_, broker_, io_.get_executor());
    if (started) {
      EXPECT_FALSE(waiting_instance().empty()) << "the listener did not create its pipe";
    }
    return started;
  }
#ifndef _WIN32
  std::filesystem::path namespace_dir() const {
    return std::filesystem::path(platform::testing::kObjectNamespacesFolder) / namespace_name_;
  }
#endif
  // Where an outside program reaches the instance that waits for a client, found without
  // connecting to it: the stand-in's socket file of that instance, or on Windows the pipe's
  // system name ("\\.\pipe\corvane-ns.<namespace>.<name>", once WaitNamedPipeW finds an
  // instance free). Empty when none waits.
  std::string waiting_instance() const {
    for (int attempt = 0; attempt < 500; ++attempt) {
#ifdef _WIN32
      const std::string name =
          "\\\\.\\pipe\\corvane-ns." + namespace_name_ + "." + broker_->endpoint.substr(kPipePrefixSize);
      if (::WaitNamedPipeW(std::wstring(name.begin(), name.end()).c_str(), 1)) return name;
#else
      std::error_code ignored;
      for (const auto& folder : std::filesystem::directory_iterator(namespace_dir() / "pipe", ignored)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder.path(), ignored)) {
          if (entry.path().extension() == ".sock") return entry.path().string();
        }
      }
#endif
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  std::string log_text() const {
    return platform::read_file_bounded(folder_.path() / "test.log", 1 << 24).value_or("");
  }
  std::filesystem::path descriptor_path() const {
    return folder_.path() / "Roaming" / std::string(kAppDataFolderName) /
           std::string(kBrokerDescriptorFileName);
  }

  // --- the signed-in client and the tunnel ---
  // A token of `subject`, a new one on every call.
  std::string jwt_for(std::string_view subject) {
    return "eyJhbGciOiJub25lIn0." +
           base64url_encode("{\"sub\":\"" + std::string(subject) + "\",\"jti\":\"" +
                            std::to_string(++tokens_made_) + "\"}") +
           ".sig";
  }
  // A sign-in as the client sees one: the sign-in listener hands the page its callback, then the
  // page commits the sign-in's access token.
  void sign_in(std::string_view subject) {
    note_sign_in_callback(*state_);
    commit_token(subject);
  }
  // A renewal of the signed-in user's tokens: a new access token, no sign-in callback.
  void renew_tokens(std::string_view subject) {
    commit_token(subject);
  }
  void commit_token(std::string_view subject) {
    const Status committed =
        commit_access_token(*state_, jwt_for(subject), static_cast<std::int64_t>(unix_time_now()) + 3600,
                            state_->auth_generation.load());
    ASSERT_TRUE(committed) << committed.error().message();
  }
  void set_connected(bool connected) {
    auto held = state_->vpn_state.lock();
    (*held)->status = connected ? VpnStatus::Connected : VpnStatus::Disconnected;
  }

  // --- the web interface's stand-in ---
  // The next "cvcli://token-request" payload, or null after `timeout`.
  shell::Json next_token_request(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !token_requests_.empty(); })) return nullptr;
    shell::Json payload = token_requests_.front();
    token_requests_.pop_front();
    return payload;
  }
  // complete_token_request through the dispatcher: "" for success, else the error text.
  std::string complete(const OrderedJson& args) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<std::string> message;
    shell::Responder responder(1, [&](std::string text) {
      std::lock_guard lock(mutex);
      message = std::move(text);
      answered.notify_all();
    });
    DispatchCall call{"complete_token_request", args, responder};
    EXPECT_TRUE(dispatcher_->dispatch(app_, call));
    std::unique_lock lock(mutex);
    answered.wait_for(lock, 5s, [&] { return message.has_value(); });
    if (!message) return "no answer";
    const auto reply = OrderedJson::parse(*message);
    if (reply["ok"] == true) return reply["value"].is_null() ? "" : reply["value"].dump();
    return reply["error"].get<std::string>();
  }
  // A completion for `event` with a token valid for an hour.
  static OrderedJson token_answer(const shell::Json& event, std::string_view token) {
    return OrderedJson{{"requestId", event["requestId"]},
                       {"token", std::string(token)},
                       {"expiresAt", static_cast<std::int64_t>(unix_time_now()) + 3600},
                       {"expectedAuthGeneration", event["authGeneration"]}};
  }

  // --- a pipe client ---
  OrderedJson request(const OrderedJson& fields) {
    ClientExchange seen = pipe_exchange(broker_->endpoint, fields.dump() + "\n");
    EXPECT_FALSE(seen.failure) << seen.failure->message();
    EXPECT_TRUE(seen.reply.ends_with("\n")) << seen.reply;
    if (seen.reply.empty()) return nullptr;
    return OrderedJson::parse(seen.reply);
  }
  std::string launch() {
    OrderedJson reply = request({{"protocol_version", 1},
                                 {"request_id", "launcher_1"},
                                 {"operation", "launch"},
                                 {"bootstrap_capability", broker_->bootstrap_capability}});
    EXPECT_EQ(reply["success"], true) << reply.dump();
    return reply.value("capability", std::string());
  }
  static OrderedJson token_request(std::string_view id, std::string_view capability,
                                   std::string_view service = "ocr",
                                   std::string_view audience = "https://api.corvane.ai/my-ocr-app") {
    return OrderedJson{{"protocol_version", 1},           {"request_id", std::string(id)},
                       {"operation", "get_access_token"}, {"capability", std::string(capability)},
                       {"service", std::string(service)}, {"audience", std::string(audience)}};
  }

  static constexpr std::size_t kPipePrefixSize = 9;  // "\\.\pipe\"
  platform::testing::TempFolder folder_;
  int tokens_made_ = 0;
  platform::testing::ScopedEnv env_;
  std::string namespace_name_ = "lb" + std::to_string(platform::current_process_id()) + "-" + random_hex(4);
  shell::testing::RecordingApp app_;
  std::shared_ptr<BrokerState> broker_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<CommandDispatcher> dispatcher_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<shell::Json> token_requests_;
  // Last, so that the broker's tasks end before everything they use.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

}  // namespace corvane::client::testing
