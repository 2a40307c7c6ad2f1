// The two commands through which the web interface looks at the model proxy.
#pragma once

#include "app/command_dispatcher.h"

namespace corvane::client {

// verify_llm_proxy (task): {"ok":true,"models":[...]} or the probe's text unchanged.
// get_llm_proxy_status (inline): the proxy's status record.
Status register_llm_proxy_commands(CommandRegistry& registry);

}  // namespace corvane::client
