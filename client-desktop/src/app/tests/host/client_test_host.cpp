// Tests only: the desktop client's process (run_client) with a small built-in interface, so
// process-level tests need neither the web build nor a display. Extra commands let a test read
// and change the main window (test_window_state, test_hide_window) and end the application in
// order (test_exit). With CLIENT_TEST_LINK_BROKER_FAILURE set, the link broker's start fails
// with that text.
#include <string>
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
    options.subsystems.link_broker.start = [text = *failure](shell::App&, auto) -> Status { return Error(text); };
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
    } else if (call.command == "test_exit") {
      responder.resolve(nullptr);
      app.exit(0);
    } else {
      responder.reject(client::command_not_found_text(call.command));
    }
  };
  return client::run_client(std::move(args), client::testing::test_page_context, std::move(options));
}
