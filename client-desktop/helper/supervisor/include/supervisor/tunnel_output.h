// The tunnel program's standard output and standard error: each stream is read by a task of its
// own, cut into lines of at most kOutputLineLimit bytes, normalised, logged under "zet" and
// handed to the line interpreter (record_tunnel_output_line) one line at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "supervisor/ziti_supervisor.h"

namespace corvane::helper {

inline constexpr std::size_t kOutputLineLimit = 65536;

// One raw line to text: one trailing line feed and then one carriage return removed, invalid
// UTF-8 replaced by U+FFFD, Unicode white space trimmed at both ends.
std::string normalize_log_line(std::string_view bytes);

// A chunk of log text to its normalised, non-empty lines in order.
std::vector<std::string> split_log_lines(std::string_view chunk);

// Spawns the reader of one output stream ("stdout" or "stderr"); it ends at the end of the
// stream or at the first read error.
void spawn_output_reader(std::shared_ptr<ZitiSupervisor> supervisor, platform::PipeEnd pipe,
                         std::string source, ObserverIdentity observer);

}  // namespace corvane::helper
