// Tests only: the desktop client's process (run_client) with a small built-in interface, so
// process-level tests need neither the web build nor a display. Extra commands let a test read
// and change the main window: test_window_state, test_hide_window. CLIENT_TEST_HOST_ARBITRATION_WAIT_MS
// shortens the start-up arbitration wait, CLIENT_TEST_HOST_WINNER_DELAY_MS slows the winner's start and
// CLIENT_TEST_HOST_LOSER_LINGER_MS the loser's end.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/client_run.h"
#include "app/startup_arbitration.h"
#include "test_page.h"

int main(int argc, char** argv) {
  using namespace corvane;
  std::vector<std::string> args(argv, argv + argc);
  client::ClientOptions options;
  // Tests shorten the start-up arbitration wait with this variable (milliseconds).
  if (const char* wait = std::getenv("CLIENT_TEST_HOST_ARBITRATION_WAIT_MS")) {
    options.startup_arbitration_wait = std::chrono::milliseconds(std::atoi(wait));
  }
  // ... holds a winning launch back this long before it goes on, as a slow start would, and a
  // losing one this long before it ends.
  if (const char* delay = std::getenv("CLIENT_TEST_HOST_WINNER_DELAY_MS")) {
    options.after_arbitration = [ms = std::atoi(delay)](bool won) {
      if (won) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
  }
  if (const char* linger = std::getenv("CLIENT_TEST_HOST_LOSER_LINGER_MS")) {
    options.before_arbitration_exit = [ms = std::atoi(linger)] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  }
  options.extra_commands = [](shell::App& app, const shell::CommandCall& call, shell::Responder responder) {
    if (call.command == "test_window_state") {
      auto state = app.window_state(shell::kMainWindow);
      if (!state) {
        responder.reject(state.error().message());
        return;
      }
      responder.resolve(shell::Json{{"visible", state->visible}, {"minimized", state->minimized}, {"focused", state->focused}});
    } else if (call.command == "test_hide_window") {
      (void)app.hide_window(shell::kMainWindow);
      responder.resolve(nullptr);
    } else {
      responder.reject("unknown command `" + call.command + "`");
    }
  };
  return client::run_client(std::move(args), client::testing::test_page_context, std::move(options));
}
