// A small command-line parser for cvcli's command tree.
//
// A tree of `CommandSpec`s (nested subcommands, long options, the one short option `-o`,
// positional arguments, closed value lists, text defaults) is matched against the process
// arguments. The parser never ends the process itself: `match_arguments` returns either the
// matches or a `ParserExit` (what to print, on which stream, and the exit code), which
// `parse_cli` acts on. Help and version go to standard output with status 0; a command that
// only groups subcommands given nothing shows its help on standard error with status 2; every
// other argument error is an English message beginning "error:", the usage line and a pointer
// to `--help`, on standard error with status 2.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::cvcli {

inline constexpr int kParserErrorStatus = 2;

enum class ArgKind { flag, option, positional };

// How an option's or positional's raw value is checked.
enum class ValueKind {
  path,        // any bytes, taken as typed
  text,        // valid UTF-8
  word_list,   // one of `possible_values`, exactly
  u16_number,  // a decimal integer from 0 to 65535
};

struct ArgSpec {
  std::string id;  // the record field it fills
  ArgKind kind = ArgKind::flag;
  char short_name = 0;
  std::string long_name;
  std::string value_name;  // FORMAT, FILE_PATH, ...
  std::string help;
  ValueKind value_kind = ValueKind::text;
  std::vector<std::string> possible_values;  // for word_list, in declared order
  std::optional<std::string> default_value;  // applied through the value check
  bool required = false;                     // positionals
};

struct CommandSpec {
  std::string name;
  std::string about;
  std::optional<std::string> version;  // root only: enables -V/--version
  std::vector<ArgSpec> args;
  std::vector<CommandSpec> subcommands;
  bool subcommand_required = false;  // groups: given nothing, they show their help (exit 2)
};

struct ArgMatches {
  std::string command_name;
  std::map<std::string, std::string, std::less<>> values;  // options and positionals by id
  std::map<std::string, bool, std::less<>> flags;          // flags by id (false when absent)
  std::vector<ArgMatches> subcommand;                      // zero or one element

  bool flag(std::string_view id) const;
  // The value (given or defaulted), or nothing.
  std::optional<std::string> value(std::string_view id) const;
  const ArgMatches* matched_subcommand() const { return subcommand.empty() ? nullptr : &subcommand.front(); }
};

struct ParserExit {
  enum class Stream { standard_output, standard_error };
  Stream stream = Stream::standard_error;
  std::string text;
  int status = kParserErrorStatus;
};

// `program_name` names the program in usage lines; `args` are the arguments after it.
std::variant<ArgMatches, ParserExit> match_arguments(const CommandSpec& root, std::string_view program_name,
                                                     const std::vector<std::string>& args);

// An argument error rendered against `command` (reached from the root by `path`), exit 2.
ParserExit argument_error(const CommandSpec& root, std::string_view program_name,
                          const std::vector<std::string>& path, std::string_view message);

// The help page of the command reached by `path` (the names below the root).
std::string render_help(const CommandSpec& root, std::string_view program_name,
                        const std::vector<std::string>& path);

}  // namespace corvane::cvcli
