/*
 * Reports panics and ends the process when one is not handled. panic() reports first and then
 * throws PanicError; an exception that nobody catches reaches on_terminate, which reports it
 * unless it is a PanicError and exits with kPanicExitCode. Reports go through one replaceable hook
 * behind a mutex. The redacting hook logs the report and then passes it to the hook it replaced.
 */
#include "files/panic_hook.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/redaction.h"
#include "files/logging.h"

namespace corvane {

namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

PanicHook& current_hook() {
  static PanicHook hook = default_panic_report;
  return hook;
}

void redacting_panic_hook(const PanicInfo& info, const std::string& component, const std::string& target,
                          const PanicHook& previous) {
  const std::string payload = redact_panic_payload(info.payload);
  log_event(LogLevel::error, target, "process panic",
            {text_field("component", component), display_field("location", info.location),
             text_field("payload", payload)});
  if (previous) {
    // A payload withheld from the log is withheld from the previous hook as well, or that hook
    // could print it.
    const bool withheld = payload == kRedactedPanicPayload;
    previous(PanicInfo{withheld ? std::string(kRedactedPanicPayload) : info.payload, info.location});
  }
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) std::_Exit(kPanicExitCode);  // a failure inside the handler
  PanicInfo info{"non-string panic payload", "<unknown>:0:0"};
  bool already_reported = false;
  if (const std::exception_ptr current = std::current_exception()) {
    try {
      // Rethrowing is how the type behind an exception_ptr is found out. PanicError comes first so
      // that no broader clause takes it and reports it twice.
      std::rethrow_exception(current);
    } catch (const PanicError&) {
      already_reported = true;
    } catch (const std::exception& e) {
      info.payload = e.what();
    } catch (const std::string& text) {
      info.payload = text;
    } catch (const char* text) {
      // Building a std::string from a null pointer is undefined, hence the test.
      info.payload = text != nullptr ? text : "non-string panic payload";
    } catch (...) {
    }
  } else {
    info.payload = "terminate called without an active exception";
  }
  if (!already_reported) report_panic(info);
  // _Exit runs no exit handlers or static destructors and need not flush streams, so pending
  // stdout text is written out first.
  std::fflush(stdout);
  std::_Exit(kPanicExitCode);
}

}  // namespace

void default_panic_report(const PanicInfo& info) {
  std::fprintf(stderr, "panicked at %s:\n%s\n", info.location.c_str(), info.payload.c_str());
  std::fflush(stderr);
}

void install_panic_terminate_handler() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(on_terminate); });
}

// Just the first call sets the hook; the names given in later calls are ignored. Wrapping again
// would make the redacting hook its own predecessor and log each panic twice.
void install_redacting_panic_hook(std::string component, std::string target) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::lock_guard lock(hook_mutex());
    PanicHook previous = std::move(current_hook());
    current_hook() = [component = std::move(component), target = std::move(target),
                      previous = std::move(previous)](const PanicInfo& info) {
      redacting_panic_hook(info, component, target, previous);
    };
  });
  install_panic_terminate_handler();
}

void report_panic(const PanicInfo& info) {
  PanicHook hook;
  {
    // The hook is copied under the lock and run after its release. A hook that panics or reports
    // in turn would otherwise lock the same mutex again on its own thread.
    std::lock_guard lock(hook_mutex());
    hook = current_hook();
  }
  if (hook) hook(info);
}

void panic(std::string_view message, PanicPlace where) {
  // Makes sure that an uncaught PanicError ends in on_terminate even if no hook was ever
  // installed.
  install_panic_terminate_handler();
  std::string location =
      std::string(where.file) + ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
  const std::string text(message);
  report_panic(PanicInfo{text, location});
  throw PanicError(text, std::move(location));
}

}  // namespace corvane
