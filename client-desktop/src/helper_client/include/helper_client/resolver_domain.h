// The one DNS suffix that every tunnel start asks the helper to route: the managed domain of the
// user's settings, or the build's managed domain when the settings give none that the helper
// would accept.
#pragma once

#include <string>
#include <vector>

#include "app/app_state.h"

namespace corvane::client {

// Never empty, never fails.
std::vector<std::string> resolve_ziti_resolver_domain(AppState& state);

}  // namespace corvane::client
