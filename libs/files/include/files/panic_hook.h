// Panics: failures the program cannot go on from.
//
// `panic()` reports the panic through the process's panic hook at once and then throws
// PanicError, which unwinds like any exception (poisoning the locks it passes); a task runner
// may catch it and turn it into "<task> task failed: <what>". An exception that nobody catches
// ends in the terminate handler, which reports it through the hook (unless it is a PanicError,
// already reported) and ends the process with exit code 101. Each panic is reported once.
//
// The hook of both long-running programs is the redacting hook: it logs one ERROR event
// "process panic" with the fields component, location and payload (control characters as
// blanks, cut to 500 characters, or "[REDACTED: sensitive panic payload omitted]" when it holds
// a sensitive marker), then runs the hook installed before it (the default report on standard
// error), which never sees a withheld payload.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace corvane {

inline constexpr int kPanicExitCode = 101;

struct PanicInfo {
  std::string payload;   // the panic text, or "non-string panic payload"
  std::string location;  // "{file}:{line}:{column}"
};

using PanicHook = std::function<void(const PanicInfo&)>;

class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::string location)
      : std::runtime_error(message), location_(std::move(location)) {}
  const std::string& location() const noexcept { return location_; }

 private:
  std::string location_;
};

// The report of a panic on standard error: "panicked at {location}:\n{payload}\n".
void default_panic_report(const PanicInfo& info);

// Installs the redacting hook with the component name ("desktop", "windows-helper") and the log
// target of its event, once per process under a one-time guard (later calls do nothing).
// Also installs the terminate handler.
void install_redacting_panic_hook(std::string component, std::string target);

// Runs the installed hook (the default report before any installation) for the panic.
void report_panic(const PanicInfo& info);

// Where `panic()` was called: std::source_location where the standard library offers it, else
// the compiler's file and line built-ins (clang 14 with libstdc++ 12 has no column).
struct PanicPlace {
#if defined(__cpp_lib_source_location)
  constexpr PanicPlace(std::source_location where = std::source_location::current()) noexcept
      : file(where.file_name()), line(where.line()), column(where.column()) {}
#else
  constexpr PanicPlace(const char* file_name = __builtin_FILE(),
                       unsigned line_number = __builtin_LINE()) noexcept
      : file(file_name), line(line_number) {}
#endif

  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;
};

// Reports the panic and throws PanicError.
[[noreturn]] void panic(std::string_view message, PanicPlace where = PanicPlace());

// Installs the terminate handler that reports uncaught exceptions and exits with 101
// (idempotent; install_redacting_panic_hook and panic call it).
void install_panic_terminate_handler();

}  // namespace corvane
