// The bridge's session request to the desktop client's link broker: read the descriptor, send
// one "launch" request with its bootstrap capability on a fresh pipe connection and check the
// one-line answer, retrying a bounded number of times.
//
// Every failure is one English text; the capabilities never appear in one.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace corvane::bridge {

struct SessionRequestTimings {
  int attempts = 30;
  std::chrono::milliseconds pause{2000};            // between two attempts
  std::chrono::milliseconds answer_timeout{25000};  // for the write and the answer of one attempt
  // For all attempts and pauses together: the bridge gives up before an MCP client's usual 60 s
  // wait for its initialize answer runs out, leaving time to start cvcli when it succeeds.
  std::chrono::milliseconds overall_timeout{50000};
};

// The broker endpoint (the descriptor's) and the fresh session capability.
struct LaunchSession {
  std::string endpoint;
  std::string capability;
};

inline constexpr std::string_view kBrokerDescriptorFileName = "cvcli_broker.json";

// One attempt. A pipe served by another account counts as no broker. Errors: "Corvane Zuro is
// not running", "Corvane Zuro Broker descriptor is
// invalid", "Cannot contact Corvane Zuro", "Cannot read Corvane Zuro response", "Corvane Zuro
// returned an invalid response", "Corvane Zuro returned invalid JSON", "Corvane Zuro did not
// authorize the MCP session", "Corvane Zuro returned an invalid Broker endpoint", "Corvane Zuro
// returned an invalid session capability".
boost::asio::awaitable<Result<LaunchSession>> request_session_once(std::filesystem::path descriptor_path,
                                                                   SessionRequestTimings timings);

// Up to `attempts` attempts with `pause` between them, all within `overall_timeout` (an attempt
// still waiting then ends as its wait would); then "MCP launch timed out: " followed by the last
// attempt's error. A refusal by the broker (its answer to the attempt's request says `success`
// false) ends the request at once with "Corvane Zuro did not authorize the MCP session": only a
// missing, busy or faulty broker is tried again.
boost::asio::awaitable<Result<LaunchSession>> request_mcp_session(std::filesystem::path descriptor_path,
                                                                  SessionRequestTimings timings);

}  // namespace corvane::bridge
