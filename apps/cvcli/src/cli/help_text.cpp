/*
 * Builds help pages and usage lines as plain strings from a command tree. A page first resolves
 * the path to one command, then joins that command's about text, its usage line and up to three
 * sections. Each argument becomes a row of two texts, and the section writer needs all rows at
 * once because the widest left text sets the second column. No state is kept between calls; every
 * string comes from the arguments passed in.
 */
#include "cli/help_text.h"

#include <algorithm>

namespace corvane::cvcli {
namespace {

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Descends one level per name in `path`; an empty path gives the root. A name without a match
// leaves `command` where it was, so an unknown path yields the deepest command reached and not an
// error. The reference points into `root`, which must outlive it.
const CommandSpec& command_at(const CommandSpec& root, const std::vector<std::string>& path) {
  const CommandSpec* command = &root;
  for (const auto& name : path) {
    for (const auto& sub : command->subcommands) {
      if (sub.name == name) {
        command = &sub;
        break;
      }
    }
  }
  return *command;
}

struct Row {
  std::string left;
  std::string right;
};

// Writes nothing, not even the heading, when there are no rows. The right column starts two spaces
// after the widest left text: with "run" and "submit" the width is 6, so "run" gets 6 - 3 + 2 = 5
// spaces and "submit" gets 2.
void append_section(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.left.size());
  out += "\n";
  out += heading;
  out += ":\n";
  for (const auto& row : rows) {
    std::string line = "  " + row.left;
    if (!row.right.empty()) line += std::string(width - row.left.size() + 2, ' ') + row.right;
    out += line + "\n";
  }
}

// Four spaces take the place of a missing short name, as wide as "-o, ", so long names line up in
// one column.
std::string option_left(const ArgSpec& arg) {
  std::string left = arg.short_name != 0 ? std::string("-") + arg.short_name + ", " : std::string("    ");
  left += "--" + arg.long_name;
  if (arg.kind == ArgKind::option) left += " <" + arg.value_name + ">";
  return left;
}

std::string arg_right(const ArgSpec& arg) {
  std::string right = arg.help;
  auto add = [&right](const std::string& note) {
    if (!right.empty()) right += ' ';
    right += note;
  };
  if (arg.default_value) add("[default: " + *arg.default_value + "]");
  if (!arg.possible_values.empty()) {
    std::string values;
    // The separator goes in front of each value but the first, so json and text give "json, text".
    for (const auto& value : arg.possible_values) values += (values.empty() ? "" : ", ") + value;
    add("[possible values: " + values + "]");
  }
  return right;
}

}  // namespace

std::string arg_display(const ArgSpec& arg) {
  if (arg.kind == ArgKind::positional) return "<" + arg.value_name + ">";
  std::string text = "--" + arg.long_name;
  if (arg.kind == ArgKind::option) text += " <" + arg.value_name + ">";
  return text;
}

std::string usage_line(const CommandSpec& root, std::string_view program_name,
                       const std::vector<std::string>& path) {
  const CommandSpec& command = command_at(root, path);
  std::string line(program_name);
  for (const auto& name : path) line += " " + name;
  // Counts declared arguments only: a command with nothing but positionals shows no [OPTIONS],
  // although its help page still lists -h.
  const bool has_options = std::any_of(command.args.begin(), command.args.end(),
                                       [](const ArgSpec& arg) { return arg.kind != ArgKind::positional; });
  if (has_options) line += " [OPTIONS]";
  for (const auto& arg : command.args) {
    if (arg.kind != ArgKind::positional) continue;
    line += arg.required ? " <" + arg.value_name + ">" : " [" + arg.value_name + "]";
  }
  if (!command.subcommands.empty()) line += " <COMMAND>";
  return line;
}

std::string render_help(const CommandSpec& root, std::string_view program_name,
                        const std::vector<std::string>& path) {
  const CommandSpec& command = command_at(root, path);
  std::string out;
  if (!command.about.empty()) out += command.about + "\n\n";
  out += "Usage: " + usage_line(root, program_name, path) + "\n";

  std::vector<Row> commands;
  for (const auto& sub : command.subcommands) commands.push_back({sub.name, sub.about});
  // The help row is added here and not read from `subcommands`, and only for a command that has
  // some.
  if (!command.subcommands.empty()) commands.push_back({"help", std::string(kHelpCommandAbout)});

  std::vector<Row> arguments;
  std::vector<Row> options;
  for (const auto& arg : command.args) {
    if (arg.kind == ArgKind::positional) {
      arguments.push_back({arg_display(arg), arg_right(arg)});
    } else {
      options.push_back({option_left(arg), arg_right(arg)});
    }
  }
  // These built-in rows follow the declared options. Because of -h the Options section is never
  // empty, while the other two disappear without rows.
  options.push_back({"-h, --help", "Print help"});
  if (command.version) options.push_back({"-V, --version", "Print version"});

  append_section(out, "Commands", commands);
  append_section(out, "Arguments", arguments);
  append_section(out, "Options", options);
  return out;
}

}  // namespace corvane::cvcli
