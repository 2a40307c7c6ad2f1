// Fakes of the Windows system tools in the simulated System32, for tests.
//
//   auto tools = FakeSystemTools::install(platform::system32_dir()).value();
//   tools.script("tasklist.exe", {{.args_include = {"/FI"}, .answer = {.stdout_text = "..."}}});
//   ... the product runs <System32>/tasklist.exe ...
//   auto calls = tools.calls_of("tasklist.exe").value();   // command lines and standard input
//
// Every tool is a copy of one fake program (see fake_tool_script.h for how it answers). Tools
// without a script fail loudly. The control folder is <System32>/.corvane-fake-tools.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "testkit/fake_tool_script.h"

namespace corvane::testkit {

class FakeSystemTools {
 public:
  // The tools and where they live below System32.
  static const std::vector<std::string>&
  tool_names();  // powershell.exe, sc.exe, icacls.exe, tasklist.exe, taskkill.exe

  // Installs every tool into `system32` (created when missing) with an empty control folder.
  static Result<FakeSystemTools> install(const std::filesystem::path& system32);

  // The absolute path of a tool ("powershell.exe" is WindowsPowerShell\v1.0\powershell.exe).
  std::filesystem::path tool_path(std::string_view tool) const;

  // Replaces the tool's script.
  Status script(std::string_view tool, std::vector<FakeToolRule> rules,
                std::optional<FakeToolAnswer> fallback = std::nullopt) const;

  // Scripts what the helper's elevated install runs: icacls and sc answer success, and PowerShell
  // runs the client's elevation script as Windows would after consent.
  Status script_elevated_install() const;

  // Every recorded call, oldest first; calls_of() only those of one tool.
  Result<std::vector<FakeToolCall>> calls() const;
  Result<std::vector<FakeToolCall>> calls_of(std::string_view tool) const;
  // From now on PowerShell runs NRPT cmdlet scripts against the registry (fake_nrpt_cmdlets.h)
  // instead of answering them from its script.
  Status emulate_nrpt_cmdlets() const;

  // Forgets the recorded calls (also what `times` counts).
  Status clear_calls() const;

  const std::filesystem::path& control_dir() const { return control_; }

 private:
  FakeSystemTools(std::filesystem::path system32, std::filesystem::path control)
      : system32_(std::move(system32)), control_(std::move(control)) {}
  std::filesystem::path system32_;
  std::filesystem::path control_;
};

}  // namespace corvane::testkit
