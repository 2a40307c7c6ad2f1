// The fake of a Windows system tool. Installed as a copy under the tool's name (tasklist.exe,
// sc.exe, ...), it finds its control folder, records the call, and answers from the tool's script.
//
// Control folder: CORVANE_FAKE_TOOLS_DIR when set, else the nearest ".corvane-fake-tools" folder
// beside the program or in one of its parent folders (the simulated System32).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "../src/elevation_script.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/process_table.h"
#ifndef _WIN32
#include "platform/testing/standard_user.h"
#endif
#include "testkit/fake_nrpt_cmdlets.h"
#include "testkit/fake_tool_script.h"

namespace {

namespace fs = std::filesystem;
using corvane::testkit::FakeToolCall;
using corvane::testkit::FakeToolScript;
using nlohmann::json;

constexpr std::string_view kControlFolder = ".corvane-fake-tools";
constexpr std::uint64_t kMaxScriptBytes = 16 * 1024 * 1024;
constexpr auto kHangSlice = std::chrono::seconds(1);
// Set for the child that holds a tool's output (FakeToolAnswer::output_held_by_child): how many
// milliseconds it keeps the inherited streams before it ends.
constexpr const char* kHoldOutputVariable = "CORVANE_FAKE_TOOL_HOLD_OUTPUT_MS";

std::optional<fs::path> control_dir(const fs::path& program) {
  if (auto configured = corvane::platform::get_env_non_blank("CORVANE_FAKE_TOOLS_DIR"))
    return fs::path(*configured);
  for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::is_directory(dir / kControlFolder)) return dir / kControlFolder;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

// How often each rule of this tool has answered so far, from the recorded calls.
std::vector<int> answered_counts(const fs::path& calls_dir, const std::string& tool) {
  std::vector<int> counts;
  auto entries = corvane::platform::list_directory(calls_dir);
  if (!entries) return counts;
  for (const auto& entry : *entries) {
    auto text = corvane::platform::read_file_bounded(calls_dir / entry.name, kMaxScriptBytes);
    if (!text) continue;
    auto parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) continue;
    auto call = corvane::testkit::call_from_json(parsed);
    if (!call || call->tool != tool || call->rule < 0) continue;
    if (counts.size() <= static_cast<std::size_t>(call->rule)) counts.resize(call->rule + 1, 0);
    ++counts[call->rule];
  }
  return counts;
}

// Call records are named so that listing them sorts them by time.
std::string record_name(std::uint32_t pid) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  char name[64];
  std::snprintf(name, sizeof(name), "%020lld-%010u.json",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                pid);
  return name;
}

// The script after "-Command" (empty when there is none).
std::string nrpt_command(const FakeToolCall& call) {
  for (std::size_t i = 0; i + 1 < call.args.size(); ++i) {
    if (call.args[i] == "-Command") return call.args[i + 1];
  }
  return {};
}

// Runs the program of an elevation script ("-Command" <script>) as the consent prompt would.
int run_elevation(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::cerr << "fake powershell: no script\n";
    return 1;
  }
  auto request = corvane::testkit::parse_elevation_script(args.back());
  if (!request) {
    std::cerr << "fake powershell: not an elevation script\n";
    return 1;
  }
#ifndef _WIN32
  // The consent: the program runs with the administrators' rights, whoever asked for it.
  if (!corvane::platform::testing::become_administrator()) {
    std::cerr << "Start-Process : This command cannot be run due to the error: The requested operation "
                 "requires elevation.\n";
    return 1;
  }
#endif
  corvane::platform::ProcessOptions options;
  options.program = corvane::platform::host_path(request->file_path);
  std::string word;
  for (char c : request->argument_list + " ") {
    if (c == ' ') {
      if (!word.empty()) options.args.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  options.stdout_mode = corvane::platform::StdioMode::inherit;
  options.stderr_mode = corvane::platform::StdioMode::inherit;
  auto child = corvane::platform::spawn_process(options);
  if (!child) {
    std::cerr << "Start-Process : This command cannot be run due to the error: " << child.error().message()
              << "\n";
    return 1;
  }
  auto exited = child->wait_for(request->wait);
  if (exited && *exited) return (*exited)->code.value_or(1);
  (void)child->kill();
  (void)child->wait();
  std::cerr << "Elevated helper operation timed out and was terminated\n";
  return 124;
}

// Starts a copy of this program that holds the inherited standard output and error for `hold`.
bool leave_output_holder(const fs::path& program, std::chrono::milliseconds hold) {
  corvane::platform::ProcessOptions options;
  options.program = program;
  options.env = {{kHoldOutputVariable, std::to_string(hold.count())}};
  options.stdout_mode = corvane::platform::StdioMode::inherit;
  options.stderr_mode = corvane::platform::StdioMode::inherit;
  options.own_process_group = false;
  auto holder = corvane::platform::spawn_process(options);
  if (!holder) {
    std::cerr << "fake tool: cannot start the output holder: " << holder.error().message() << "\n";
    return false;
  }
  holder->detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::platform::use_binary_standard_streams();
  if (auto hold = corvane::platform::get_env_non_blank(kHoldOutputVariable)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(*hold)));
    return 0;
  }
  // Taken first: a caller that is gone by the time a hang begins must still be noticed.
  // Held open, so a new process under a reused id is never taken for it.
  std::optional<corvane::platform::ProcessHandle> caller;
  if (auto self = corvane::platform::query_process(
          static_cast<std::uint32_t>(corvane::platform::current_process_id()));
      self && self->parent_pid > 1) {
    if (auto handle = corvane::platform::ProcessHandle::open(self->parent_pid))
      caller.emplace(std::move(*handle));
  }
  const fs::path program = corvane::platform::current_executable_path().value_or(fs::path());
  FakeToolCall call;
  call.tool = program.filename().string();
  call.pid = static_cast<std::uint32_t>(corvane::platform::current_process_id());
  // As UTF-8 on every system (Windows' narrow argv is in the ANSI code page).
  const std::vector<std::string> arguments = corvane::platform::program_arguments(argc, argv);
  call.args.assign(arguments.begin() + std::min<std::size_t>(1, arguments.size()), arguments.end());
  call.stdin_text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

  const auto control = control_dir(program);
  if (!control) {
    std::cerr << "fake " << call.tool << ": no control folder (" << kControlFolder << ")\n";
    return 1;
  }
  FakeToolScript script;
  if (auto text = corvane::platform::read_file_bounded(*control / "scripts" / (call.tool + ".json"),
                                                       kMaxScriptBytes)) {
    auto parsed = json::parse(*text, nullptr, false);
    auto loaded = parsed.is_discarded() ? corvane::Result<FakeToolScript>(corvane::Error("not JSON"))
                                        : corvane::testkit::script_from_json(parsed);
    if (!loaded) {
      std::cerr << "fake " << call.tool << ": " << loaded.error().message() << "\n";
      return 1;
    }
    script = std::move(*loaded);
  }

  const fs::path calls_dir = *control / "calls";
  const std::string command = nrpt_command(call);
  const bool emulate_nrpt =
      call.tool == "powershell.exe" &&
      corvane::platform::path_exists(*control / std::string(corvane::testkit::kNrptEmulationMarker)) &&
      corvane::testkit::is_nrpt_cmdlet_script(command);
  call.rule = emulate_nrpt
                  ? corvane::testkit::kNrptEmulatedRule
                  : corvane::testkit::select_rule(script, call, answered_counts(calls_dir, call.tool));
  const std::string record =
      corvane::testkit::to_json(call).dump(-1, ' ', false, json::error_handler_t::replace);
  if (auto written = corvane::platform::replace_file_atomically(calls_dir / record_name(call.pid), record);
      !written) {
    std::cerr << "fake " << call.tool << ": cannot record the call: " << written.error().message() << "\n";
    return 1;
  }

  if (emulate_nrpt) {
    auto ran = corvane::testkit::run_fake_nrpt_script(command);
    if (ran) return 0;
    std::cerr << ran.error().message() << "\n";
    return 1;
  }
  if (call.rule == -2) {
    std::cerr << "fake " << call.tool << ": no scripted answer for:";
    for (const auto& arg : call.args) std::cerr << ' ' << arg;
    std::cerr << "\n";
    return 1;
  }
  const auto& answer = call.rule >= 0 ? script.rules[call.rule].answer : *script.fallback;
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  // A hung tool waits to be killed, but not past its caller: once the process that ran it has
  // gone (or its test, with the control folder), nobody is left to kill it.
  auto caller_alive = [&caller, control] {
    return caller && caller->is_running().value_or(false) && corvane::platform::path_exists(*control);
  };
  while (answer.hang && caller_alive()) std::this_thread::sleep_for(kHangSlice);
  if (answer.hang) return 1;
  std::cout << answer.stdout_text << std::flush;
  std::cerr << answer.stderr_text << std::flush;
  if (answer.output_held_by_child.count() > 0 && !leave_output_holder(program, answer.output_held_by_child))
    return 1;
  while (answer.hang_after_answer && caller_alive()) std::this_thread::sleep_for(kHangSlice);
  if (answer.run_elevation_script) return run_elevation(call.args);
  return answer.exit_code;
}
