// cvcli's command tree: the root `cvcli` with its nine top-level commands, their subcommands,
// arguments, value names, defaults and help texts, and the conversion of a match into `Cli`.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"
#include "cli/cli_records.h"

namespace corvane::cvcli {

inline constexpr std::string_view kCliVersion = "0.5.7";

// The root command; the top-level commands are added by `build_subcommand_tree`.
CommandSpec build_cli_command();
// Adds auth, doctor, capabilities, ocr, asr, mcp, ocr-status, ocr-result and config.
void build_subcommand_tree(CommandSpec& root);
// Adds asr's run, submit, status, result and cancel.
void build_asr_subcommands(CommandSpec& asr);

// The record for a successful match, or the argument error text (which a match against this
// tree never produces).
std::variant<Cli, std::string> cli_from_arg_matches(const ArgMatches& matches);

}  // namespace corvane::cvcli
