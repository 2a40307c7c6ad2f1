// The generated application context of the desktop client (configuration, embedded interface,
// window icon), built once at start on a thread of its own.
#pragma once

#include "shell/app_context.h"

namespace corvane::client {

shell::AppContext generated_app_context();

}  // namespace corvane::client
