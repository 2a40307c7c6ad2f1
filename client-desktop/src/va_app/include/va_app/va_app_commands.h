// The web interface's commands for the VA-vozez desktop application.
#pragma once

#include "app/command_dispatcher.h"

namespace corvane::client {

// get_cv_buddy_status (task): the status record or the inspection's text.
// ensure_cv_buddy_installed (task, optional accessToken): under the AI-tool configuration gate
//   taken without waiting ("LLM_CONFIG_OPERATION_IN_PROGRESS"), the installation's final status.
// dsh_desktop_ready (inline): true, false or the web-profile check's text.
Status register_va_app_commands(CommandRegistry& registry);

}  // namespace corvane::client
