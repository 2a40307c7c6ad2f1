// The web interface's commands for the VA-vozez desktop application.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ai_tools/ai_tool_commands.h"
#include "app/command_dispatcher.h"

namespace corvane::client {

// configure_dsh_desktop (task, expectedAuthGeneration): under the AI-tool configuration gate taken
// without waiting, the generation check, the web-profile check, the proxy's model list (an empty
// one: "当前账号没有可配置的私有模型"), the generation check again, the capability and the
// launcher, then the configuration on the blocking pool (the gate goes with that job).
boost::asio::awaitable<Result<OrderedJson>> configure_dsh_desktop_command(std::shared_ptr<AppState> state,
                                                                          std::uint64_t expected,
                                                                          AiToolInputs inputs);

// ensure_cv_buddy_installed's body: the gate tried, then the installation.
boost::asio::awaitable<Result<OrderedJson>> ensure_cv_buddy_installed_command(
    std::shared_ptr<AppState> state, std::optional<std::string> access_token);

// get_cv_buddy_status (task): the status record or the inspection's text.
// ensure_cv_buddy_installed (task, optional accessToken): under the AI-tool configuration gate
//   taken without waiting ("LLM_CONFIG_OPERATION_IN_PROGRESS"), the installation's final status.
// dsh_desktop_ready (inline): true, false or the web-profile check's text.
// configure_dsh_desktop (task): above; `inputs` defaults to the state's model proxy.
Status register_va_app_commands(CommandRegistry& registry, AiToolInputsProvider inputs = {});

}  // namespace corvane::client
