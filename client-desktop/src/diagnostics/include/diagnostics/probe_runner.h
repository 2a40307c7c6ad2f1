// Running the diagnostic probe programs: bounded, never failing, always giving a text.
//
// `run_probe_script` runs one PowerShell script of the support bundle's Windows report and gives
// its section: a header line, then markers for a time-out ("[PARTIAL: ...]"), a capture cut at
// 1 MiB a stream ("[TRUNCATED: ...]") or a failure ("[FAILED: ...]"), the output, and the error
// stream after "[STDERR]". `run_probe_command` runs one console program of the diagnosis and
// gives what it printed on standard output within its limit, without any marker.
//
// Programs are started by absolute path (PowerShell and tasklist from System32), hidden, with
// standard input from the null device; a child still running when its run ends is killed with
// its process tree. Output is decoded as UTF-8 with invalid sequences replaced by U+FFFD.
//
// Runs happen on the caller's executor (its strand); each output stream has a reader task of its
// own there. A run that its caller stops awaiting kills its child; readers end with the stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvane::client {

inline constexpr std::size_t kProbeCaptureLimit = 1048576;
inline constexpr std::size_t kProbeReadBlock = 16384;
inline constexpr std::size_t kCommandReadChunk = 8192;
inline constexpr std::string_view kProbeScriptPrefix = "$ErrorActionPreference='SilentlyContinue'; ";
inline constexpr std::chrono::seconds kSupportSectionLimit{12};

// Durations of the runners; tests may shorten them.
struct ProbeRunnerTimings {
  // After a time-out and termination: how long to wait for the child to end.
  std::chrono::milliseconds terminate_wait{2000};
  // After the child ended: how long each stream's reader of run_probe_script may still take.
  std::chrono::milliseconds stream_grace{2000};
  // The same for the reader of run_probe_command.
  std::chrono::milliseconds command_reader_wait{250};
};
ProbeRunnerTimings probe_runner_timings();
void set_probe_runner_timings_for_testing(std::optional<ProbeRunnerTimings> timings);

// "<System32>\WindowsPowerShell\v1.0\powershell.exe" and "<System32>\tasklist.exe".
std::filesystem::path probe_powershell_program();
std::filesystem::path probe_tasklist_program();

// The section text of one PowerShell probe (CR LF line ends).
boost::asio::awaitable<std::string> run_probe_script(std::string label, std::string script,
                                                     std::chrono::nanoseconds time_limit);
// run_probe_script with the support section limit of 12 seconds.
boost::asio::awaitable<std::string> run_support_section(std::string title, std::string script);

// What the program printed on standard output before it ended or the limit passed; empty when it
// cannot be started.
boost::asio::awaitable<std::string> run_probe_command(std::filesystem::path program,
                                                      std::vector<std::string> args,
                                                      std::chrono::nanoseconds time_limit);

// "-NoProfile", "-NonInteractive", "-Command", script.
std::vector<std::string> powershell_probe_args(std::string script);

}  // namespace corvane::client
