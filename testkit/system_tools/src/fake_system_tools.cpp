/*
 * Sets up fakes of Windows command-line tools in a simulated System32 folder and talks to them
 * through files. install() empties a control folder there and puts a copy of one fake program
 * under each tool's name. script() then leaves JSON rules in that folder, a copy reads them when
 * it is run, and calls() reads back the records the copies wrote. The state shared with the
 * running tools is on disk, so a new script takes effect from the next run of the tool.
 */
#include "testkit/fake_system_tools.h"

#include "testkit/fake_nrpt_cmdlets.h"

#include "platform/file_system.h"

namespace corvane::testkit {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMaxRecordBytes = 64 * 1024 * 1024;

fs::path relative_tool_path(std::string_view tool) {
  if (tool == "powershell.exe") return fs::path("WindowsPowerShell") / "v1.0" / "powershell.exe";
  return fs::path(std::string(tool));
}

}  // namespace

const std::vector<std::string>& FakeSystemTools::tool_names() {
  static const std::vector<std::string> names{"powershell.exe", "sc.exe", "icacls.exe", "tasklist.exe",
                                              "taskkill.exe"};
  return names;
}

Result<FakeSystemTools> FakeSystemTools::install(const fs::path& system32) {
  const fs::path control = system32 / ".corvane-fake-tools";
  // Scripts, call records and the NRPT marker of an earlier install go together, so a repeated
  // install starts empty.
  CORVANE_TRY_STATUS(platform::remove_tree(control));
  CORVANE_TRY_STATUS(platform::create_dir_all(control / "scripts"));
  CORVANE_TRY_STATUS(platform::create_dir_all(control / "calls"));
  FakeSystemTools tools(system32, control);
  for (const auto& name : tool_names()) {
    const fs::path target = tools.tool_path(name);
    // copy_file creates no folders, and powershell.exe needs WindowsPowerShell/v1.0 to exist.
    CORVANE_TRY_STATUS(platform::create_dir_all(target.parent_path()));
    // An earlier copy goes first: mingw's library takes any existing file for the source itself
    // (Windows files have no inode number there) and refuses to overwrite it.
    (void)platform::remove_file(target);
    std::error_code ec;
    fs::copy_file(CORVANE_FAKE_SYSTEM_TOOL_PATH, target, ec);
    if (ec) return Error("cannot install fake " + name + ": " + ec.message());
    CORVANE_TRY_STATUS(platform::set_permissions(target, 0755));
  }
  return tools;
}

fs::path FakeSystemTools::tool_path(std::string_view tool) const {
  return system32_ / relative_tool_path(tool);
}

Status FakeSystemTools::script(std::string_view tool, std::vector<FakeToolRule> rules,
                               std::optional<FakeToolAnswer> fallback) const {
  FakeToolScript script{std::move(rules), std::move(fallback)};
  // The fake looks for its script under its own file name, so `tool` must be spelled as in
  // tool_names(). The atomic replacement lets a tool that starts meanwhile read either the old
  // rules or the new ones whole.
  return platform::replace_file_atomically(control_ / "scripts" / (std::string(tool) + ".json"),
                                           to_json(script).dump());
}

Status FakeSystemTools::script_elevated_install() const {
  CORVANE_TRY_STATUS(script("icacls.exe", {}, FakeToolAnswer{.stdout_text = "processed 1 files"}));
  CORVANE_TRY_STATUS(
      script("sc.exe", {}, FakeToolAnswer{.stdout_text = "[SC] SetServiceObjectSecurity SUCCESS"}));
  // There is no fallback here, so a PowerShell call without an argument equal to "-Command" ends
  // with exit code 1.
  return script("powershell.exe", {{.args_include = {"-Command"}, .answer = {.run_elevation_script = true}}});
}

Result<std::vector<FakeToolCall>> FakeSystemTools::calls() const {
  CORVANE_TRY(auto entries, platform::list_directory(control_ / "calls"));
  std::vector<FakeToolCall> calls;
  for (const auto& entry : entries) {
    if (!entry.name.ends_with(".json") || entry.name.starts_with(".")) continue;  // skip writes in progress
    CORVANE_TRY(std::string text,
                platform::read_file_bounded(control_ / "calls" / entry.name, kMaxRecordBytes));
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    // One unreadable record fails the whole result, so a test cannot mistake it for a call that
    // was not made.
    if (parsed.is_discarded()) return Error("bad fake tool call record " + entry.name);
    CORVANE_TRY(FakeToolCall call, call_from_json(parsed));
    calls.push_back(std::move(call));
  }
  return calls;
}

Result<std::vector<FakeToolCall>> FakeSystemTools::calls_of(std::string_view tool) const {
  CORVANE_TRY(auto all, calls());
  std::vector<FakeToolCall> out;
  for (auto& call : all) {
    if (call.tool == tool) out.push_back(std::move(call));
  }
  return out;
}

// The fake checks that the marker exists and does not read its text. For NRPT cmdlet scripts the
// emulation then goes before any scripted rule.
Status FakeSystemTools::emulate_nrpt_cmdlets() const {
  return platform::write_file(control_ / std::string(kNrptEmulationMarker), "on");
}

// Uses of a rule with `times` are counted from these records, so clearing them also lets spent
// rules answer again.
Status FakeSystemTools::clear_calls() const {
  CORVANE_TRY_STATUS(platform::remove_tree(control_ / "calls"));
  return platform::create_dir_all(control_ / "calls");
}

}  // namespace corvane::testkit
