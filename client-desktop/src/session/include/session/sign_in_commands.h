// The sign-in commands of the web interface: the sign-in configuration, the callback listener
// (frontend generation, start, cancel, acknowledgement), the token commits with their evidence
// and the auth generation, the sign-in test, and the stored sign-in records.
#pragma once

#include "app/command_dispatcher.h"
#include "base/result.h"

namespace corvane::client {

Status register_sign_in_commands(CommandRegistry& registry);

}  // namespace corvane::client
