// Tests only: the desktop client's process (run_client) with a small built-in interface, so
// process-level tests need neither the web build nor a display. Extra commands let a test read
// and change the main window (test_window_state, test_hide_window) and end the application in
// order (test_exit). With CLIENT_TEST_LINK_BROKER_FAILURE set, the link broker's start fails
// with that text. CLIENT_TEST_HOST_ARBITRATION_WAIT_MS shortens the start-up arbitration wait,
// CLIENT_TEST_HOST_WINNER_DELAY_MS slows the winner's start and CLIENT_TEST_HOST_LOSER_LINGER_MS the
// loser's end.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/client_run.h"
#include "app/startup_arbitration.h"
#include "platform/environment.h"
#include "test_page.h"

int main(int argc, char** argv) {
  using namespace corvane;
  std::vector<std::string> args(argv, argv + argc);
  client::ClientOptions options;
  if (auto failure = platform::get_env("CLIENT_TEST_LINK_BROKER_FAILURE")) {
    options.subsystems.link_broker.start = [text = *failure](shell::App&, auto) -> Status {
      return Error(text);
    };
  }
  // Tests shorten the start-up arbitration wait with this variable (milliseconds).
  if (auto wait = platform::get_env("CLIENT_TEST_HOST_ARBITRATION_WAIT_MS")) {
    options.startup_arbitration_wait = std::chrono::milliseconds(std::atoi(wait->c_str()));
  }
  // ... holds a winning launch back this long before it goes on, as a slow start would, and a
  // losing one this long before it ends.
  if (auto delay = platform::get_env("CLIENT_TEST_HOST_WINNER_DELAY_MS")) {
    options.after_arbitration = [ms = std::atoi(delay->c_str())](bool won) {
      if (won) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  if (auto linger = platform::get_env("CLIENT_TEST_HOST_LOSER_LINGER_MS")) {
    options.before_arbitration_exit = [ms = std::atoi(linger->c_str())] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  options.extra_commands = [](shell::App& app, const shell::CommandCall& call, shell::Responder responder) {
    if (call.command == "test_window_state") {
      auto state = app.window_state(shell::kMainWindow);
      if (!state) {
        responder.reject(state.error().message());
        return;
      }
      responder.resolve(shell::Json{
          {"visible", state->visible}, {"minimized", state->minimized}, {"focused", state->focused}});
    } else if (call.command == "test_hide_window") {
      (void)app.hide_window(shell::kMainWindow);
      responder.resolve(nullptr);
    } else if (call.command == "test_exit") {
      responder.resolve(nullptr);
      app.exit(0);
    } else {
      responder.reject(client::command_not_found_text(call.command));
    }
  };
  client::end_client_process(
      client::run_client(std::move(args), client::testing::test_page_context, std::move(options)));
}
