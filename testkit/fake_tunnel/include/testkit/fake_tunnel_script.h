// What the fake tunnel program does when run, and the record of one run.
//
// On disk (written by FakeTunnel, read by the program): <control>/script.json, and one record per
// run in <control>/runs/<time>-<pid>.json. The control folder is ".corvane-fake-tunnel" beside
// the installed program.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane::testkit {

struct FakeTunnelScript {
  // Printed once the tunnel runs (service intercept lines, router connected/disconnected, ...).
  std::vector<std::string> stdout_lines{};
  std::vector<std::string> stderr_lines{};
  // Appended to logs/service/ziti-tunneler.log beside the program.
  std::vector<std::string> log_lines{};
  // The event pipe "ziti-edge-tunnel-event.sock": every client first gets `event_status`, then
  // `events`, one JSON text per line. No pipe when both are empty.
  std::optional<std::string> event_status{};
  std::vector<std::string> events{};
  // DNS: A answers for these names, served over UDP on `dns_listen` ("100.64.10.2:53").
  std::optional<std::string> dns_listen{};
  std::map<std::string, std::string> dns_answers{};
  // Ends on its own with this code after `exit_after`; runs until terminated without it.
  std::optional<int> exit_code{};
  std::chrono::milliseconds exit_after{0};
  // Ignores polite termination requests (SIGTERM, SIGINT); a hard kill still ends it.
  bool ignore_termination = false;
};

struct FakeTunnelRun {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::uint32_t pid = 0;
  std::string program;  // the path the program was started from
  // What "run" loaded from its --identity file (nothing when it could not read one).
  std::optional<std::string> identity{};
};

nlohmann::json to_json(const FakeTunnelScript& script);
Result<FakeTunnelScript> fake_tunnel_script_from_json(const nlohmann::json& json);
nlohmann::json to_json(const FakeTunnelRun& run);
Result<FakeTunnelRun> fake_tunnel_run_from_json(const nlohmann::json& json);

}  // namespace corvane::testkit
