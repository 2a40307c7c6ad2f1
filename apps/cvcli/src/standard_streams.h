// Writing to the standard streams, and ending the process from anywhere in cvcli: both streams
// are flushed first, then the process ends at once without waiting for other work.
#pragma once

#include <cstdio>
#include <string_view>

namespace corvane::cvcli {

// Writes the UTF-8 text to the stream, to a Windows console as UTF-16 (platform/process.h); a
// failed write (a closed pipe) is ignored.
void write_stream(std::FILE* stream, std::string_view text);

[[noreturn]] void exit_process(int status);

}  // namespace corvane::cvcli
