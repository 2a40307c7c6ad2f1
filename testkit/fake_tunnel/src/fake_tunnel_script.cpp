/*
 * Turns scripts and run records into JSON and back, so that tests and the fake program can
 * exchange them as files. Each to_json is paired with a reader that has to use the same keys.
 * Optional fields are written only when set, so a missing key means unset, which differs from an
 * empty text. The readers turn the JSON library's exceptions into an Error for the caller.
 */
#include "testkit/fake_tunnel_script.h"

namespace corvane::testkit {

using nlohmann::json;

json to_json(const FakeTunnelScript& script) {
  json out{{"stdout_lines", script.stdout_lines},
           {"stderr_lines", script.stderr_lines},
           {"log_lines", script.log_lines},
           {"events", script.events},
           {"dns_answers", script.dns_answers},
           {"exit_after_ms", script.exit_after.count()},
           {"ignore_termination", script.ignore_termination}};
  if (script.event_status) out["event_status"] = *script.event_status;
  if (script.dns_listen) out["dns_listen"] = *script.dns_listen;
  if (script.exit_code) out["exit_code"] = *script.exit_code;
  return out;
}

Result<FakeTunnelScript> fake_tunnel_script_from_json(const json& in) {
  try {
    FakeTunnelScript script;
    // A missing key falls back to the default, so {} reads as the default script; a value of the
    // wrong type throws and ends in the catch below.
    script.stdout_lines = in.value("stdout_lines", std::vector<std::string>{});
    script.stderr_lines = in.value("stderr_lines", std::vector<std::string>{});
    script.log_lines = in.value("log_lines", std::vector<std::string>{});
    script.events = in.value("events", std::vector<std::string>{});
    script.dns_answers = in.value("dns_answers", std::map<std::string, std::string>{});
    script.exit_after = std::chrono::milliseconds(in.value("exit_after_ms", 0));
    script.ignore_termination = in.value("ignore_termination", false);
    if (in.contains("event_status")) script.event_status = in.at("event_status").get<std::string>();
    if (in.contains("dns_listen")) script.dns_listen = in.at("dns_listen").get<std::string>();
    if (in.contains("exit_code")) script.exit_code = in.at("exit_code").get<int>();
    return script;
  } catch (const json::exception& e) {
    return Error(std::string("bad fake tunnel script: ") + e.what());
  }
}

json to_json(const FakeTunnelRun& run) {
  json out{{"args", run.args}, {"env", run.env}, {"pid", run.pid}, {"program", run.program}};
  if (run.identity) out["identity"] = *run.identity;
  return out;
}

Result<FakeTunnelRun> fake_tunnel_run_from_json(const json& in) {
  try {
    FakeTunnelRun run;
    // at() throws on a missing key, so a record must carry these four; identity may be absent,
    // meaning that no identity was loaded.
    run.args = in.at("args").get<std::vector<std::string>>();
    run.env = in.at("env").get<std::map<std::string, std::string>>();
    run.pid = in.at("pid").get<std::uint32_t>();
    run.program = in.at("program").get<std::string>();
    if (in.contains("identity")) run.identity = in.at("identity").get<std::string>();
    return run;
  } catch (const json::exception& e) {
    return Error(std::string("bad fake tunnel run record: ") + e.what());
  }
}

}  // namespace corvane::testkit
