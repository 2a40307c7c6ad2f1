// The helper's start-time network recovery, run once by --uninstall and --reset: the
// name-resolution policy rules recorded in the resolver journal (or the conservative clean-up of
// the helper's own rules), the helper's own orphaned tunnel processes, and the stale tunnel
// network state. Blocking.
#pragma once

#include "base/result.h"

namespace corvane::helper {

Status recover_helper_network_state();

}  // namespace corvane::helper
