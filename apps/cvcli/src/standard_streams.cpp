/*
 * Hands text to the platform writer and ends the process with `std::_Exit`, which runs no
 * destructors or exit handlers.
 */
#include "standard_streams.h"

#include <cstdlib>
#include <iostream>

#include "platform/process.h"

namespace corvane::cvcli {

void write_stream(std::FILE* stream, std::string_view text) {
  platform::write_standard_text(stream, text);
}

void exit_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace corvane::cvcli
