/*
 * Passes each log event to one process-wide sink, or writes it to standard error while no sink is
 * set.
 */
#include "app/client_log.h"

#include <cstdio>
#include <mutex>

namespace corvane::client {
namespace {

std::mutex& sink_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Callers must hold sink_mutex. The object is never freed, so events logged during process exit
// still find it.
LogSink& current_sink() {
  static auto* sink = new LogSink();
  return *sink;
}

const char* level_text(LogLevel level) {
  switch (level) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return " INFO";
    case LogLevel::warn: return " WARN";
    case LogLevel::error: return "ERROR";
  }
  return "ERROR";
}

}  // namespace

// Returns the sink that was set before, so that a caller can put it back later.
LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

void log_event(LogLevel level, std::string_view target, std::string_view message, const LogFields& fields) {
  // The copy lets the sink run outside the lock, so a sink that logs or replaces the sink does not
  // deadlock on this mutex. A sink replaced in the meantime can still receive this event.
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) {
    sink(level, target, message, fields);
    return;
  }
  std::string line = std::string(level_text(level)) + " " + std::string(target) + ": " + std::string(message);
  for (const auto& [name, value] : fields) line += " " + name + "=" + value;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace corvane::client
