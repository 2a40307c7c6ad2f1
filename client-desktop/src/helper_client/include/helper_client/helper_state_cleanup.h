// Removing a retired helper's PID marker and status file from "C:\ProgramData\corvane-vpn",
// directly (blocking) or behind the process-wide helper state clean-up gate.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/gate.h"
#include "base/result.h"

namespace corvane::client {

// Deletes the marker, then the status file; a missing file counts as removed; sharing and lock
// violations are retried after 25, 50, 100 and 200 ms. Every failure is reported, joined by "; ".
Status remove_helper_state_files();

std::shared_ptr<Gate> helper_state_cleanup_gate();
boost::asio::awaitable<Status> cleanup_helper_state_gated();

}  // namespace corvane::client
