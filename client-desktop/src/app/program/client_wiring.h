// The desktop client as this build composes it: which subsystems fill the seams of set-up and of
// the tray's quit, and which areas' command bodies the dispatcher routes. An area that lands adds
// its seam and its `register_*_commands` call here; a command without a registered body is
// answered "Command {name} not found".
#pragma once

#include "app/client_run.h"
#include "sign_out/session_end_seams.h"

namespace corvane::client {

// The quit's helper side: the confirmed tunnel stop with one helper recovery, the service
// inspection, and "shutdown" on the control pipe.
TunnelQuitSeam helper_tunnel_quit_seam();

// The local model proxy: its state from the shared token and settings cells, the auth
// generation hook, and the start of its listener.
ModelProxySeam llm_proxy_seam();

// What the logout and the revocation watcher need from the identity reset and the failure
// history.
SessionEndSeams session_end_seams();

// The bodies that exist in this build (beyond the dispatcher's own): get_hostname, the helper
// administration commands, the device, settings and link commands, the link broker's
// complete_token_request, the sign-in commands, enrolment, identity verification, the service
// catalogue and the session metadata queries, the model proxy's commands, the AI-tool
// configuration commands, the VA-vozez application's commands, logout with logout_in_progress,
// the tunnel commands (connect, disconnect, state, network hints, direct tunnel commands, forced
// re-enrolment) and the diagnostics commands (diagnosis, support export, client failure
// recording).
Status register_client_commands(CommandRegistry& registry);

ClientOptions client_options();

}  // namespace corvane::client
