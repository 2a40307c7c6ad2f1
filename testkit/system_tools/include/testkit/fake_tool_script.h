// The script a fake system tool answers from, and the record of one call.
//
// A script is an ordered list of rules; the first rule that matches the call answers it. A rule
// matches on the arguments (the exact list, arguments that must be present, or text the joined
// command line must contain) and on text standard input must contain; a rule with `times` answers
// only that many calls and then stops matching. No matching rule: the fallback answers, and
// without one the tool fails loudly (exit 1, a message on standard error), so an unscripted call
// never passes for a success.
//
// On disk (written by FakeSystemTools, read by the tool): <control>/scripts/<tool>.json, and every
// call appended to <control>/calls.jsonl as one JSON line. An answer text that is not valid UTF-8
// (raw bytes a test wants printed) is stored as "stdout_base64url" / "stderr_base64url".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace corvane::testkit {

struct FakeToolAnswer {
  int exit_code = 0;  // 0..255 on this platform
  std::string stdout_text{};
  std::string stderr_text{};
  std::chrono::milliseconds delay{0};  // before answering
  bool hang = false;                   // never answer (until killed)
  bool hang_after_answer = false;      // answer, then keep running (until killed)
  // After answering, a child of the tool keeps its standard output and error open this long,
  // while the tool itself ends as scripted (a program that leaves a background process behind).
  std::chrono::milliseconds output_held_by_child{0};
  // PowerShell only: run the elevation script of the "-Command" argument as Windows would after
  // consent: start its `-FilePath` with its `-ArgumentList` (split at spaces) with the
  // administrators' rights (here root: a standard user's PowerShell becomes root first,
  // platform/testing/standard_user.h, or fails as an elevation Windows refuses), wait as long as the
  // script's first WaitForExit allows, and exit with the program's exit code (124 after ending a
  // program that ran too long, with the script's message on standard error). The answer's own
  // texts are written first; its exit code is not used.
  bool run_elevation_script = false;
};

struct FakeToolRule {
  std::optional<std::vector<std::string>> args{};    // the exact argument list (after the program)
  std::vector<std::string> args_include{};           // each must be one of the arguments
  std::vector<std::string> command_line_contains{};  // each must occur in the arguments joined by spaces
  std::optional<std::string> stdin_contains{};
  std::optional<int> times{};  // answers at most this many calls
  FakeToolAnswer answer{};
};

struct FakeToolScript {
  std::vector<FakeToolRule> rules{};
  std::optional<FakeToolAnswer> fallback{};
};

struct FakeToolCall {
  std::string tool;  // "tasklist.exe"
  std::vector<std::string> args;
  std::string stdin_text;
  int rule = -1;  // index of the answering rule; -1 for the fallback, -2 when nothing answered
  std::uint32_t pid = 0;
};

nlohmann::json to_json(const FakeToolScript& script);
Result<FakeToolScript> script_from_json(const nlohmann::json& json);
nlohmann::json to_json(const FakeToolCall& call);
Result<FakeToolCall> call_from_json(const nlohmann::json& json);

// The rule that answers `call` (its index), given how often each rule has answered before; -1
// for the fallback, -2 when nothing answers.
int select_rule(const FakeToolScript& script, const FakeToolCall& call,
                const std::vector<int>& answered_before);

}  // namespace corvane::testkit
