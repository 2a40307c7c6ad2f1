/*
 * Converts tool scripts and call records to and from JSON and decides which rule answers a call.
 * The test side writes scripts and reads records, while the fake tool, a separate process, reads
 * scripts and writes records, so a key changed in a writer must change in its reader too.
 * select_rule() works on the parsed script and the counts of earlier answers, and the index it
 * returns is stored in the record, from which the next run derives its counts.
 */
#include "testkit/fake_tool_script.h"

#include <algorithm>

#include "base/base64url.h"
#include "base/utf8.h"

namespace corvane::testkit {
namespace {

using nlohmann::json;

// An output text that is not valid UTF-8 (a tool's raw bytes) is kept as base64url, since JSON
// strings hold only UTF-8.
void put_output(json& j, const std::string& key, const std::string& bytes) {
  if (is_valid_utf8(bytes)) {
    j[key] = bytes;
  } else {
    j[key + "_base64url"] = base64url_encode(bytes);
  }
}

// The encoded key wins if both are present. Text that does not decode gives an empty output, not
// an error.
std::string output_from(const json& j, const std::string& key) {
  if (j.contains(key + "_base64url")) {
    auto decoded = base64url_decode(j.at(key + "_base64url").get<std::string>());
    return decoded ? *decoded : std::string();
  }
  return j.value(key, "");
}

json answer_json(const FakeToolAnswer& answer) {
  json j{{"exit_code", answer.exit_code},
         {"delay_ms", answer.delay.count()},
         {"hang", answer.hang},
         {"hang_after_answer", answer.hang_after_answer},
         {"output_held_by_child_ms", answer.output_held_by_child.count()},
         {"run_elevation_script", answer.run_elevation_script}};
  put_output(j, "stdout", answer.stdout_text);
  put_output(j, "stderr", answer.stderr_text);
  return j;
}

// A missing key takes the default given here, but a value of the wrong type throws, which
// script_from_json() turns into an Error.
FakeToolAnswer answer_from(const json& j) {
  FakeToolAnswer answer;
  answer.exit_code = j.value("exit_code", 0);
  answer.stdout_text = output_from(j, "stdout");
  answer.stderr_text = output_from(j, "stderr");
  answer.delay = std::chrono::milliseconds(j.value("delay_ms", std::int64_t{0}));
  answer.hang = j.value("hang", false);
  answer.hang_after_answer = j.value("hang_after_answer", false);
  answer.output_held_by_child =
      std::chrono::milliseconds(j.value("output_held_by_child_ms", std::int64_t{0}));
  answer.run_elevation_script = j.value("run_elevation_script", false);
  return answer;
}

// Nothing is quoted, so {"a b"} and {"a", "b"} both give "a b". A leading empty argument leaves no
// space: {"", "x"} gives "x".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out.push_back(' ');
    out += arg;
  }
  return out;
}

// Every condition that is set must hold, so a rule without conditions matches any call. `args`
// compares the full list in order, and `args_include` wants whole arguments at any position.
// `command_line_contains` takes substrings that may span arguments: "/IM a.exe" is found in {"/F",
// "/IM", "a.exe"}.
bool matches(const FakeToolRule& rule, const FakeToolCall& call) {
  if (rule.args && *rule.args != call.args) return false;
  for (const auto& wanted : rule.args_include) {
    if (std::find(call.args.begin(), call.args.end(), wanted) == call.args.end()) return false;
  }
  const std::string command_line = joined(call.args);
  for (const auto& text : rule.command_line_contains) {
    if (command_line.find(text) == std::string::npos) return false;
  }
  if (rule.stdin_contains && call.stdin_text.find(*rule.stdin_contains) == std::string::npos) return false;
  return true;
}

}  // namespace

json to_json(const FakeToolScript& script) {
  json rules = json::array();
  for (const auto& rule : script.rules) {
    json r{{"answer", answer_json(rule.answer)},
           {"args_include", rule.args_include},
           {"command_line_contains", rule.command_line_contains}};
    // Written only when set, because absent and empty differ: no "args" accepts any arguments,
    // while an empty list accepts only a call without arguments.
    if (rule.args) r["args"] = *rule.args;
    if (rule.stdin_contains) r["stdin_contains"] = *rule.stdin_contains;
    if (rule.times) r["times"] = *rule.times;
    rules.push_back(std::move(r));
  }
  json out{{"rules", std::move(rules)}};
  if (script.fallback) out["fallback"] = answer_json(*script.fallback);
  return out;
}

Result<FakeToolScript> script_from_json(const json& j) {
  try {
    FakeToolScript script;
    // The order of the array must be kept, since a rule is known by its index in call records.
    for (const auto& r : j.at("rules")) {
      FakeToolRule rule;
      if (r.contains("args")) rule.args = r.at("args").get<std::vector<std::string>>();
      rule.args_include = r.value("args_include", std::vector<std::string>{});
      rule.command_line_contains = r.value("command_line_contains", std::vector<std::string>{});
      if (r.contains("stdin_contains")) rule.stdin_contains = r.at("stdin_contains").get<std::string>();
      if (r.contains("times")) rule.times = r.at("times").get<int>();
      rule.answer = answer_from(r.value("answer", json::object()));
      script.rules.push_back(std::move(rule));
    }
    if (j.contains("fallback")) script.fallback = answer_from(j.at("fallback"));
    return script;
  } catch (const json::exception& e) {
    return Error(std::string("bad fake tool script: ") + e.what());
  }
}

// Arguments and input go in as raw bytes, without the base64url form used for outputs. A default
// dump() throws on invalid UTF-8, so the fake tool dumps records with the replacing error handler.
json to_json(const FakeToolCall& call) {
  return json{{"tool", call.tool},
              {"args", call.args},
              {"stdin", call.stdin_text},
              {"rule", call.rule},
              {"pid", call.pid}};
}

// Unlike in a script, each key is required here; at() throws for a missing one and the record is
// refused.
Result<FakeToolCall> call_from_json(const json& j) {
  try {
    FakeToolCall call;
    call.tool = j.at("tool").get<std::string>();
    call.args = j.at("args").get<std::vector<std::string>>();
    call.stdin_text = j.at("stdin").get<std::string>();
    call.rule = j.at("rule").get<int>();
    call.pid = j.at("pid").get<std::uint32_t>();
    return call;
  } catch (const json::exception& e) {
    return Error(std::string("bad fake tool call record: ") + e.what());
  }
}

// Returns the index of the first matching rule with uses left, -1 for the fallback, or -2 when
// nothing answers. With rule 0 limited to one use and `answered_before` = {1}, rule 0 is skipped
// even if it matches, and rule 1 is tried next.
int select_rule(const FakeToolScript& script, const FakeToolCall& call,
                const std::vector<int>& answered_before) {
  for (std::size_t i = 0; i < script.rules.size(); ++i) {
    const auto& rule = script.rules[i];
    // The counts reach only as far as the highest rule that has answered, so later rules count as
    // unused.
    const int used = i < answered_before.size() ? answered_before[i] : 0;
    if (rule.times && used >= *rule.times) continue;
    if (matches(rule, call)) return static_cast<int>(i);
  }
  return script.fallback ? -1 : -2;
}

}  // namespace corvane::testkit
