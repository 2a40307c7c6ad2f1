// The process entry of cvcli and its asynchronous main.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cli_records.h"
#include "cli_core/cli_error.h"

namespace corvane::cvcli {

// Parses the command line (help, version and argument errors end the process inside), then runs
// the command it names with `run_command`: on the main thread alone for a command that needs no
// runtime threads, else on the multi-threaded runtime (up to one worker per processor, started
// as the work needs them: growing_runtime.h) with the main thread blocked until it completes.
// Returns 0; a failed command never returns here.
int run_process(std::vector<std::string> args);

// False for the commands that do all their work in one pass (`config`, `capabilities`): they run
// without starting any thread.
bool needs_runtime_threads(const Commands& command);

// Runs the command and, when it fails, ends with `end_with_error`.
boost::asio::awaitable<void> run_command(Commands command);

// Prints the error lines on standard error and ends the process at once with the code's status.
[[noreturn]] void end_with_error(const CliError& error);

}  // namespace corvane::cvcli
