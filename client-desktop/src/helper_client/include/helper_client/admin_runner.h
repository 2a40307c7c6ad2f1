// Running child programs for helper administration: the PowerShell script that starts the helper
// program elevated with a bounded wait, the captured run of any child under a hard time limit,
// and the bounded failure text of an elevated run that ended with a non-zero exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "platform/process.h"

namespace corvane::client {

inline constexpr std::size_t kElevatedFailureLimit = 8192;

struct AdminCommandOutput {
  std::uint32_t exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Text placed inside a PowerShell single-quoted literal: every quote character PowerShell treats
// as a single quote (U+0027 and U+2018 to U+201B) is doubled; nothing else changes.
std::string powershell_single_quoted(std::string_view text);

// The elevation script for `executable` with `arguments` (one argument text).
std::string build_elevated_powershell_command(std::string_view executable, std::string_view arguments);

// The programs of the system folder that the flows start.
std::filesystem::path powershell_program();
std::filesystem::path system_tool_program(std::string_view exe_name);  // "tasklist.exe"

// The elevated PowerShell run: "-NoProfile", "-NonInteractive", "-Command", script.
platform::ProcessOptions elevated_powershell_process(std::string_view executable, std::string_view arguments);

// Runs the child with both output streams captured (at most 1 MiB each) and the limit. A run
// whose caller gives up first (its deadline or cancellation) ends the child's process tree at
// once; nothing is left running to its own limit.
boost::asio::awaitable<Result<AdminCommandOutput>> run_admin_command_captured(
    platform::ProcessOptions options, std::chrono::milliseconds limit, std::string label);

// Whether an elevated run ended because the person declined the consent prompt: the script's
// Start-Process failed (exit code 1) with the system's text of a cancelled operation (1223) in
// PowerShell's error record, in English or Chinese. A system of another language is not told
// apart: its refusal reads as any other failed run.
bool elevation_declined(const AdminCommandOutput& run);

// "exit code: 5", or "exit code: 0xc000013a" when the top bit is set.
std::string exit_code_status_text(std::uint32_t exit_code);

// "{operation} failed (exit={status})" with the trimmed streams after ": " (at most 8192 bytes).
std::string format_elevated_failure(std::string_view operation, std::string_view status_text,
                                    std::string_view stdout_bytes, std::string_view stderr_bytes);

}  // namespace corvane::client
