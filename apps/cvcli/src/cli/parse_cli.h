// Turning the process arguments into the `Cli` record.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"
#include "cli/cli_records.h"

namespace corvane::cvcli {

// `args` holds the program name first. Returns the record, or what the parser prints and the
// exit status (help and version: standard output, 0; argument errors: standard error, 2).
std::variant<Cli, ParserExit> parse_args(const std::vector<std::string>& args);

// `parse_args`, ending the process (after flushing both streams) on help, version and argument
// errors. Returns only with a complete record.
Cli parse_cli(const std::vector<std::string>& args);

}  // namespace corvane::cvcli
