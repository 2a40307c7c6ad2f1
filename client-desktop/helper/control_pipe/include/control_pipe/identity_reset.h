// "ziti_reset_identity": stops the tunnel, then deletes the overlay identity files that belong
// to the given identity path (the file, its one-time token, the fixed sibling names and, for
// the roaming protected identity, the runtime copy under the local profile). Nothing outside
// the managed identity locations of the client's own profile is deleted.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "helper_contracts/helper_records.h"
#include "helper_contracts/tunnel_supervisor.h"

namespace corvane::helper {

// Success, or the failure text that becomes `last_error` of the acknowledgement.
// `client_profile` is the sender's profile folder (an error refuses every path).
boost::asio::awaitable<Status> reset_identity_artifacts(HelperCommand command, TunnelSupervisor& supervisor,
                                                        Result<std::filesystem::path> client_profile,
                                                        boost::asio::thread_pool& blocking);

// The file work of the reset after the tunnel was stopped (blocking).
Status remove_identity_artifacts(const std::string& identity_path,
                                 const Result<std::filesystem::path>& client_profile);

}  // namespace corvane::helper
