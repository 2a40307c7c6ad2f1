/*
 * Runs a program with administrator rights through a PowerShell script and turns the outcome into
 * an exit code, captured output and error text. The command builder quotes the program and its
 * arguments into a script that starts it elevated, waits for it and passes its exit code on. The
 * capturing runner executes such a process on a blocking thread, and the remaining functions
 * interpret the result: whether the user refused elevation, and how a failure reads.
 */
#include "helper_client/admin_runner.h"

#include <atomic>
#include <cstdio>
#include <memory>

#include "app/blocking.h"
#include "base/redaction.h"
#include "base/utf8.h"
#include "files/child_output.h"
#include "helper_client/helper_client_timings.h"
#include "platform/machine.h"

namespace corvane::client {
namespace {

namespace asio = boost::asio;

// The UTF-8 forms of U+2018, U+2019, U+201A and U+201B.
bool typographic_single_quote_at(std::string_view text, std::size_t i) {
  // PowerShell accepts these four characters as single quotes too, so each could end a quoted
  // string. The index test comes first because all three bytes must exist before they are read.
  return i + 2 < text.size() + 0 && static_cast<unsigned char>(text[i]) == 0xE2 &&
         static_cast<unsigned char>(text[i + 1]) == 0x80 && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
         static_cast<unsigned char>(text[i + 2]) <= 0x9B;
}

// Steps back while the first dropped byte is a UTF-8 continuation byte, so no character is split.
// With limit 4, "abc" followed by the bytes E2 80 98 is cut to "abc".
std::string cut_at_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace

// Doubles each quote, so "it's" becomes "it''s"; a typographic quote is doubled as itself. The
// enclosing quotes are left to the caller.
std::string powershell_single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      out += "''";
      ++i;
    } else if (typographic_single_quote_at(text, i)) {
      const std::string_view quote = text.substr(i, 3);
      out.append(quote).append(quote);
      i += 3;
    } else {
      out.push_back(text[i]);
      ++i;
    }
  }
  return out;
}

std::string build_elevated_powershell_command(std::string_view executable, std::string_view arguments) {
  const auto timings = helper_client_timings();
  const std::string wait = std::to_string(timings.elevated_script_wait.count());
  const std::string stop_wait = std::to_string(timings.elevated_script_stop_wait.count());
  // The Stop preference ends the script when Start-Process fails, instead of going on without a
  // process in $p. Exit code 124 means the elevated program timed out and was ended, 125 that its
  // end could not be confirmed; otherwise its own code is returned. Both waits are pasted in as
  // plain numbers, which WaitForExit takes as milliseconds.
  return "$ErrorActionPreference = 'Stop'; $p = Start-Process -FilePath '" +
         powershell_single_quoted(executable) + "' -ArgumentList '" + powershell_single_quoted(arguments) +
         "' -Verb RunAs -PassThru -WindowStyle Hidden; $exited = $p.WaitForExit(" + wait +
         "); if (-not $exited) { Stop-Process -Id $p.Id -Force -ErrorAction SilentlyContinue; $terminated = "
         "$p.WaitForExit(" +
         stop_wait +
         "); if (-not $terminated) { [Console]::Error.WriteLine('Elevated helper operation timed out; forced "
         "termination could not be confirmed'); exit 125 }; [Console]::Error.WriteLine('Elevated helper "
         "operation "
         "timed out and was terminated'); exit 124 }; exit $p.ExitCode";
}

// A full path under the system folder, so the search path has no say in which program runs.
std::filesystem::path powershell_program() {
  return platform::system32_dir() / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

std::filesystem::path system_tool_program(std::string_view exe_name) {
  return platform::system32_dir() / std::string(exe_name);
}

platform::ProcessOptions elevated_powershell_process(std::string_view executable,
                                                     std::string_view arguments) {
  platform::ProcessOptions options;
  options.program = powershell_program();
  options.args = {"-NoProfile", "-NonInteractive", "-Command",
                  build_elevated_powershell_command(executable, arguments)};
  return options;
}

asio::awaitable<Result<AdminCommandOutput>> run_admin_command_captured(platform::ProcessOptions options,
                                                                       std::chrono::milliseconds limit,
                                                                       std::string label) {
  // Set when this run is given up before the child's result arrived (the caller's deadline or
  // cancellation ends the wait, or the frame is destroyed): the runner then ends the child's
  // process tree at once instead of letting it run to its limit.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct AbandonUnlessCollected {
    std::shared_ptr<std::atomic<bool>> flag;
    bool collected = false;
    ~AbandonUnlessCollected() {
      if (!collected) flag->store(true);
    }
  } abandon_guard{abandoned};
  // The job holds its own copies of the label and the flag, because it may outlive this coroutine
  // frame.
  auto call = start_blocking_with<Result<ChildOutput>>(
      [options = std::move(options), limit, label, abandoned]() mutable {
        return run_child_captured(label, std::move(options), limit, ChildRunTimings{}, abandoned);
      });
  auto outcome = co_await call.wait();
  // Either a value or a failure means the job has ended; with neither, the guard raises the flag
  // on return.
  abandon_guard.collected = outcome.value.has_value() || outcome.failure.has_value();
  if (!outcome.value) co_return Error(label + ": " + outcome.failure.value_or("runner failed"));
  // An error from the runner itself is passed on unchanged, without adding the label.
  if (!*outcome.value) co_return std::move(*outcome.value).error();
  ChildOutput& output = **outcome.value;
  AdminCommandOutput result;
  // A child ended by a signal has no exit code of its own; it counts as a failure.
  result.exit_code = output.status.code ? static_cast<std::uint32_t>(*output.status.code) : 1u;
  result.stdout_bytes = std::move(output.stdout_bytes);
  result.stderr_bytes = std::move(output.stderr_bytes);
  co_return result;
}

// Exit code 1 alone is ambiguous, since the elevated program may return it too. The error text
// must therefore also name Start-Process and contain a known cancellation phrase.
bool elevation_declined(const AdminCommandOutput& run) {
  if (run.exit_code != 1) return false;
  const std::string text = ascii_lowercase(to_valid_utf8(run.stderr_bytes));
  return text.find("start-process") != std::string::npos &&
         (text.find("canceled by the user") != std::string::npos ||
          text.find("cancelled by the user") != std::string::npos ||
          text.find("操作已被用户取消") != std::string::npos);
}

// Codes with the top bit set are shown in hexadecimal, the usual form of Windows status codes:
// 0xC0000005 gives "exit code: 0xc0000005", while 124 gives "exit code: 124".
std::string exit_code_status_text(std::uint32_t exit_code) {
  if (exit_code & 0x80000000u) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%x", exit_code);
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(exit_code);
}

std::string format_elevated_failure(std::string_view operation, std::string_view status_text,
                                    std::string_view stdout_bytes, std::string_view stderr_bytes) {
  const std::string head = std::string(operation) + " failed (exit=" + std::string(status_text) + ")";
  const std::size_t rest = head.size() < kElevatedFailureLimit ? kElevatedFailureLimit - head.size() : 0;
  // The 20 reserved bytes cover the 17 bytes of separators and labels. With 1020 bytes left each
  // stream gets 500, so long standard output cannot crowd out standard error. With less than 20
  // left both are dropped and only the head remains.
  const std::size_t budget = (rest < 20 ? 0 : rest - 20) / 2;
  const std::string out =
      cut_at_boundary(std::string(trim_unicode_whitespace(to_valid_utf8(stdout_bytes))), budget);
  const std::string err =
      cut_at_boundary(std::string(trim_unicode_whitespace(to_valid_utf8(stderr_bytes))), budget);
  std::string detail;
  if (!out.empty() && !err.empty()) {
    detail = "stdout=" + out + "\nstderr=" + err;
  } else if (!out.empty()) {
    detail = "stdout=" + out;
  } else if (!err.empty()) {
    detail = "stderr=" + err;
  }
  if (detail.empty()) return head;
  return cut_at_boundary(head + ": " + detail, kElevatedFailureLimit);
}

}  // namespace corvane::client
