// The warm-up hosts of a tunnel start: the names inside the managed domain by which the user's
// authorised overlay services are reached. The step is optional: it is bounded, and every failure
// ends in an empty list. The list is put in the form the helper accepts (trimmed, without
// trailing dots, lower-case, valid DNS names only, no duplicates, sorted, at most 64), since one
// unacceptable name would make the helper refuse the whole start.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "records/ziti_service_entry.h"

namespace corvane::client {

inline constexpr std::chrono::milliseconds kWarmupDiscoveryLimit{4000};

// The in-domain hosts of the authorised entries (intercept host and action URL host), in the
// helper's form. `managed_domain` is trimmed and loses its leading dots first. Dropped names are
// logged.
std::vector<std::string> collect_warmup_hosts(const std::vector<ZitiServiceEntry>& entries,
                                              std::string_view managed_domain);

// Token, settings and the overlay service list, within `limit`; never fails.
boost::asio::awaitable<std::vector<std::string>> discover_warmup_hosts(AppState& state,
                                                                       std::chrono::milliseconds limit);

}  // namespace corvane::client
