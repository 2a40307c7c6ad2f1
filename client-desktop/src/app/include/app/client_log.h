// The desktop client's structured log front door: one line per event with level, target,
// message and named fields. Until set-up installs the process's pipeline (file and standard
// output layers), lines go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::client {

enum class LogLevel { trace, debug, info, warn, error };

using LogFields = std::vector<std::pair<std::string, std::string>>;
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message,
                                   const LogFields& fields)>;

// Replaces the sink (set-up installs the pipeline once); returns the previous one.
LogSink set_log_sink(LogSink sink);

void log_event(LogLevel level, std::string_view target, std::string_view message,
               const LogFields& fields = {});

}  // namespace corvane::client
