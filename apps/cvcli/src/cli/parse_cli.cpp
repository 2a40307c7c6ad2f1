/*
 * Turns the argument vector into a `Cli` in two stages, matching against the command tree and then
 * converting the match. Either stage can end in a `ParserExit` instead, which `parse_args` returns
 * to its caller and `parse_cli` prints before ending the process.
 */
#include "cli/parse_cli.h"

#include <filesystem>

#include "base/utf8.h"
#include "cli/command_tree.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

// The file-name part of the program as invoked (e.g. cvcli.exe), when it is valid Unicode.
std::string program_name_of(const std::vector<std::string>& args) {
  if (args.empty()) return "cvcli";
  std::string name = std::filesystem::path(args.front()).filename().string();
  if (name.empty() || !is_valid_utf8(name)) return "cvcli";
  return name;
}

}  // namespace

std::variant<Cli, ParserExit> parse_args(const std::vector<std::string>& args) {
  const std::string program = program_name_of(args);
  // An empty vector has no program name to skip, and begin() + 1 would be out of range, so both
  // iterators are then end().
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  auto matched = match_arguments(build_cli_command(), program, rest);
  if (auto* exit = std::get_if<ParserExit>(&matched)) return std::move(*exit);
  auto converted = cli_from_arg_matches(std::get<ArgMatches>(matched));
  if (auto* message = std::get_if<std::string>(&converted)) {
    // Rendered against a freshly built tree.
    return argument_error(build_cli_command(), program, {}, *message);
  }
  return std::get<Cli>(std::move(converted));
}

// Relies on `exit_process` not returning: with a `ParserExit` held, the final std::get would
// throw.
Cli parse_cli(const std::vector<std::string>& args) {
  auto parsed = parse_args(args);
  if (auto* exit = std::get_if<ParserExit>(&parsed)) {
    write_stream(exit->stream == ParserExit::Stream::standard_output ? stdout : stderr, exit->text);
    exit_process(exit->status);
  }
  return std::get<Cli>(std::move(parsed));
}

}  // namespace corvane::cvcli
