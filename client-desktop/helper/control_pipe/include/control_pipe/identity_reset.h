// "ziti_reset_identity": stops the tunnel, then deletes the overlay identity files that belong
// to the given identity path (the file, its one-time token, the fixed sibling names and, for
// the roaming protected identity, the runtime copy under the local profile). Nothing outside
// the managed identity locations of the client's own profile is deleted, and only regular files:
// the files are removed through their folders opened without following links, so a folder
// swapped for a link after the check deletes nothing (platform/folder_handle.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// The file work of the reset after the tunnel was stopped (blocking): the plan, then the
// removal.
Status remove_identity_artifacts(const std::string& identity_path,
                                 const Result<std::filesystem::path>& client_profile);

// What the reset removes: file names in resolved (canonical) folders, checked to lie in the
// client's profile. Refusals: "refusing to delete unexpected identity path", "identity path has
// no file name", "identity path has no parent directory", "resolve identity directory: {e}",
// "refusing to delete identity through a redirected directory".
struct IdentityResetPlan {
  struct Candidate {
    std::filesystem::path folder;
    std::string name;
  };
  std::vector<Candidate> candidates;
};
Result<IdentityResetPlan> plan_identity_reset(const std::string& identity_path,
                                              const Result<std::filesystem::path>& client_profile);

// Removes the planned files through their folders opened without following links: a folder that
// has become a link since the plan is refused, and so is a candidate that is a link, a folder or
// anything but a regular file ("{path}: not a regular file"). Missing files and folders are
// skipped. Every candidate is tried; failures: "failed to remove Ziti identity artifact(s): "
// and the records joined with "; ".
Status remove_planned_identity_artifacts(const IdentityResetPlan& plan);

}  // namespace corvane::helper
