// The helper daemon from start-up to stop: log and panic hook, stop sources, supervisor, claim
// of the control pipe, boot recovery, PID marker and status file, readiness, serving, and the
// orderly shutdown that stops the tunnel and removes the marker files.
//
// Runtime: one io_context thread runs every asynchronous task (the listener, one task per
// client, the stop sources); blocking work goes to a thread pool.
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "control_pipe/client_session.h"
#include "control_pipe/command_execution.h"
#include "control_pipe/pipe_listener.h"
#include "helper_host/helper_services.h"
#include "helper_host/stop_requests.h"

namespace corvane::helper {

// What the service entry gives the daemon; all absent in the console setting. The presence of
// `stop_requests` is service mode.
struct DaemonInputs {
  std::optional<StopRequestChannel::Receiver> stop_requests;
  std::function<Status()> report_ready;         // called at most once
  std::function<Status()> report_stop_pending;  // called at most once
};

struct DaemonSettings {
  HelperServicesFactory services = make_helper_services;
  ProfileResolver profile_of;  // empty: the simulated machine's profile of the user id
  ListenerTimings listener{};
  SessionLimits session{};
  CommandTimings commands{};
  bool install_logging = true;  // the process-wide log pipeline and panic hook
};

boost::asio::awaitable<Status> run_helper_daemon(DaemonInputs inputs, HelperRuntime runtime,
                                                 DaemonSettings settings);

// Builds the runtime (one io_context thread: the caller's; a blocking pool), runs the daemon to
// completion and shuts the runtime down.
Status run_helper_daemon_to_completion(DaemonInputs inputs, DaemonSettings settings = {});

}  // namespace corvane::helper
