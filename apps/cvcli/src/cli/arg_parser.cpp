/*
 * Walks the argument words once from left to right, matching them against the command tree, and
 * stops at the first help, version or error exit. One Matcher serves one run: match_command
 * handles the options and positionals of a command and calls itself when a word names a
 * subcommand. These calls share the word index, the set of arguments already given and the path of
 * names that help and errors are rendered for. Values reach ArgMatches only through check_value,
 * whether typed or defaulted. Missing positionals and defaults are dealt with once the words have
 * run out.
 */
#include "cli/arg_parser.h"

#include <charconv>
#include <limits>
#include <set>

#include "base/utf8.h"
#include "cli/help_text.h"

namespace corvane::cvcli {
namespace {

constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

std::string quoted(std::string_view text) {
  return "'" + std::string(text) + "'";
}

// Lossy display of a raw argument: bytes that are not UTF-8 become U+FFFD.
std::string lossy(std::string_view raw) {
  return to_valid_utf8(raw);
}

// For `true` and `false` this gives "  [possible values: true, false]". Callers put the line break
// in front of it.
std::string possible_values_line(const ArgSpec& arg) {
  std::string line = "  [possible values: ";
  for (std::size_t i = 0; i < arg.possible_values.size(); ++i) {
    if (i > 0) line += ", ";
    line += arg.possible_values[i];
  }
  return line + "]";
}

// A signed 64-bit decimal with an optional sign, then the range 0..=65535; the failure reason.
std::optional<std::string> u16_reason(std::string_view text) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  bool negative = false;
  // from_chars accepts a minus but no plus, so the sign is cut off here and only a minus is put
  // back below. A lone "+" or "-" leaves no digits and fails.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
  }
  // With only digits let through, from_chars can fail below just by overflow, so the sign alone
  // picks the message.
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  std::int64_t value = 0;
  std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec == std::errc::result_out_of_range || end != signed_text.data() + signed_text.size()) {
    return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  }
  // A number that fits 64 bits is named in the message: "70000" gives "70000 is not in 0..=65535",
  // while thirty nines are only called too large. "-0" passes, since its value is 0.
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
    return std::to_string(value) + " is not in 0..=65535";
  }
  return std::nullopt;
}

// Keeps references to the tree and the words, so both must outlive it. position_ and given_ are
// not reset, so one object serves one run() call.
class Matcher {
 public:
  Matcher(const CommandSpec& root, std::string_view program_name, const std::vector<std::string>& args)
      : root_(root), program_name_(program_name), args_(args) {}

  std::variant<ArgMatches, ParserExit> run() {
    std::vector<std::string> path;
    ArgMatches matches;
    // On an exit the partly filled matches are dropped.
    if (auto exit = match_command(root_, path, matches)) return *exit;
    return matches;
  }

 private:
  ParserExit error(const std::vector<std::string>& path, std::string_view message) const {
    return argument_error(root_, program_name_, path, message);
  }

  ParserExit help(const std::vector<std::string>& path, ParserExit::Stream stream, int status) const {
    return ParserExit{stream, render_help(root_, program_name_, path), status};
  }

  // The checked value, or the error message for it.
  std::variant<std::string, std::string> check_value(const ArgSpec& arg, const std::string& raw) const {
    using Checked = std::variant<std::string, std::string>;
    // Both alternatives are strings, so the type can't tell them apart. The index does: 0 holds
    // the value, 1 the message.
    auto failure = [](std::string message) { return Checked(std::in_place_index<1>, std::move(message)); };
    switch (arg.value_kind) {
      case ValueKind::path:
        return Checked(std::in_place_index<0>, raw);
      case ValueKind::text:
        if (!is_valid_utf8(raw)) return failure(std::string(kInvalidUtf8));
        return Checked(std::in_place_index<0>, raw);
      // The comparison is exact, so "JSON" does not match "json". The bytes may be anything until
      // then, hence lossy in the message.
      case ValueKind::word_list:
        for (const auto& word : arg.possible_values) {
          if (word == raw) return Checked(std::in_place_index<0>, raw);
        }
        return failure("invalid value " + quoted(lossy(raw)) + " for " + quoted(arg_display(arg)) + "\n" +
                       possible_values_line(arg));
      case ValueKind::u16_number:
        if (!is_valid_utf8(raw)) return failure(std::string(kInvalidUtf8));
        if (auto reason = u16_reason(raw)) {
          return failure("invalid value " + quoted(raw) + " for " + quoted(arg_display(arg)) + ": " +
                         *reason);
        }
        return Checked(std::in_place_index<0>, raw);
    }
    return failure("invalid value");
  }

  // Positionals must be skipped: they have an empty long_name, which the empty name in a word such
  // as "--=x" would otherwise match.
  static const ArgSpec* find_long(const CommandSpec& command, std::string_view name) {
    for (const auto& arg : command.args) {
      if (arg.kind != ArgKind::positional && arg.long_name == name) return &arg;
    }
    return nullptr;
  }

  // Zero marks an argument without a short name, so it is ruled out before comparing; a NUL
  // character in a word must not match it.
  static const ArgSpec* find_short(const CommandSpec& command, char name) {
    for (const auto& arg : command.args) {
      if (arg.kind != ArgKind::positional && arg.short_name != 0 && arg.short_name == name) return &arg;
    }
    return nullptr;
  }

  // Whether a word is one of this command's options (or its help/version).
  static bool is_known_option(const CommandSpec& command, std::string_view word) {
    // The name ends before any '='. In "--format=json" the '=' is at 8, so 6 characters from
    // position 2 give "format".
    if (word.starts_with("--")) {
      std::string_view name = word.substr(
          2, word.find('=') == std::string_view::npos ? std::string_view::npos : word.find('=') - 2);
      return name == "help" || (name == "version" && command.version) || find_long(command, name) != nullptr;
    }
    if (word.size() < 2) return false;
    return word[1] == 'h' || (word[1] == 'V' && command.version) || find_short(command, word[1]) != nullptr;
  }

  // A lone "-" counts as an ordinary word. "-1" counts as an option, so a negative number can be
  // passed only in the attached form, as in `--num-speakers=-1`.
  static bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

  // Stores one value; repeated options and flags are errors.
  std::optional<ParserExit> store(const CommandSpec& command, const std::vector<std::string>& path,
                                  const ArgSpec& arg, std::optional<std::string> raw, ArgMatches& matches,
                                  std::size_t& i) const {
    // Arguments are told apart by the address of their ArgSpec, so the same id in two commands
    // does not clash. The tree must not move or change during a run.
    if (given_.contains(&arg)) {
      return error(path, "the argument " + quoted(arg_display(arg)) + " cannot be used multiple times");
    }
    given_.insert(&arg);
    if (arg.kind == ArgKind::flag) {
      if (raw) {
        return error(path, "unexpected value " + quoted(lossy(*raw)) + " for " + quoted(arg_display(arg)) +
                               " found; no more were expected");
      }
      matches.flags[arg.id] = true;
      return std::nullopt;
    }
    if (!raw) {
      // The next word is the value, unless it looks like an option itself.
      if (i + 1 < args_.size() && !looks_like_option(args_[i + 1])) {
        // i refers to position_, so this step also moves the loop in match_command past the value.
        raw = args_[++i];
      } else if (i + 1 < args_.size() && !is_known_option(command, args_[i + 1])) {
        // Both branches fail and differ only in wording: `--num-speakers -1` reports '-1' as
        // unexpected, while `--output --format` says that the first option lacks its value.
        return error(path, "unexpected argument " + quoted(lossy(args_[i + 1])) + " found");
      } else {
        std::string message =
            "a value is required for " + quoted(arg_display(arg)) + " but none was supplied";
        if (arg.value_kind == ValueKind::word_list) message += "\n" + possible_values_line(arg);
        return error(path, message);
      }
    }
    auto checked = check_value(arg, *raw);
    if (checked.index() == 1) return error(path, std::get<1>(checked));
    matches.values[arg.id] = std::move(std::get<0>(checked));
    return std::nullopt;
  }

  // `help` as a subcommand: the help of the command it names, below `command`.
  std::optional<ParserExit> help_subcommand(const CommandSpec& command, std::vector<std::string> path,
                                            std::size_t i) const {
    // `help ocr run` at the root follows both names and shows the page for ocr, run; `help` alone
    // shows the current command. The path is a copy, so the caller's stays as it was.
    const CommandSpec* target = &command;
    for (std::size_t j = i + 1; j < args_.size(); ++j) {
      const CommandSpec* next = nullptr;
      for (const auto& sub : target->subcommands) {
        if (sub.name == args_[j]) next = &sub;
      }
      // Words after `help` can only be subcommand names, so an option such as `--json` ends here
      // too.
      if (next == nullptr) return error(path, "unrecognized subcommand " + quoted(lossy(args_[j])));
      path.push_back(next->name);
      target = next;
    }
    return help(path, ParserExit::Stream::standard_output, 0);
  }

  // Consumes words from position_ on and returns nothing on success. A subcommand takes over all
  // the remaining words, so the checks after the loop run only for the last command reached.
  std::optional<ParserExit> match_command(const CommandSpec& command, std::vector<std::string>& path,
                                          ArgMatches& matches) {
    matches.command_name = command.name;
    std::vector<const ArgSpec*> positionals;
    for (const auto& arg : command.args) {
      if (arg.kind == ArgKind::positional) positionals.push_back(&arg);
      // Declared flags get an entry up front, so one that was not given is stored as false.
      if (arg.kind == ArgKind::flag) matches.flags[arg.id] = false;
    }
    // Kept to tell "no words at all" from "words, but no subcommand" after the loop.
    const std::size_t first = position_;
    std::size_t next_positional = 0;
    bool options_done = false;

    for (std::size_t& i = position_; i < args_.size(); ++i) {
      const std::string& word = args_[i];
      if (!options_done && word == "--") {
        options_done = true;
        continue;
      }
      if (!options_done && word.starts_with("--")) {
        const auto equals = word.find('=');
        const std::string name = word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        std::optional<std::string> attached;
        if (equals != std::string::npos) attached = word.substr(equals + 1);
        // Returns before required positionals are checked, so `ocr run --help` works without a
        // file. With a value attached, as in `--help=x`, the word is looked up like an ordinary
        // option instead.
        if (name == "help" && !attached) return help(path, ParserExit::Stream::standard_output, 0);
        if (name == "version" && command.version && !attached) {
          return ParserExit{ParserExit::Stream::standard_output, command.name + " " + *command.version + "\n",
                            0};
        }
        const ArgSpec* arg = find_long(command, name);
        if (arg == nullptr) return error(path, "unexpected argument " + quoted(lossy(word)) + " found");
        if (auto exit = store(command, path, *arg, attached, matches, i)) return exit;
        continue;
      }
      if (!options_done && looks_like_option(word)) {
        const char name = word[1];
        std::optional<std::string> attached;
        // Both `-ofile` and `-o=file` attach "file". `-o` alone leaves attached empty, and store
        // then takes the next word.
        if (word.size() > 2) attached = word.substr(word[2] == '=' ? 3 : 2);
        if (name == 'h' && !attached) return help(path, ParserExit::Stream::standard_output, 0);
        if (name == 'V' && command.version && !attached) {
          return ParserExit{ParserExit::Stream::standard_output, command.name + " " + *command.version + "\n",
                            0};
        }
        const ArgSpec* arg = find_short(command, name);
        // Short flags can't be bundled: anything attached to a flag is an error that names just
        // the first two bytes of the word.
        if (arg == nullptr || (arg->kind == ArgKind::flag && attached)) {
          return error(path, "unexpected argument " + quoted(lossy(word.substr(0, 2))) + " found");
        }
        if (auto exit = store(command, path, *arg, attached, matches, i)) return exit;
        continue;
      }
      // A command with subcommands never reaches the positional code below, not even after "--":
      // the word is `help`, a subcommand or an error.
      if (!command.subcommands.empty()) {
        if (word == "help") return help_subcommand(command, path, i);
        for (const auto& sub : command.subcommands) {
          if (sub.name != word) continue;
          path.push_back(sub.name);
          // The nested call starts reading at position_, so the subcommand's own name must be
          // skipped first; returning from here bypasses the loop's increment.
          ++i;
          matches.subcommand.emplace_back();
          return match_command(sub, path, matches.subcommand.back());
        }
        return error(path, "unrecognized subcommand " + quoted(lossy(word)));
      }
      if (next_positional >= positionals.size()) {
        return error(path, "unexpected argument " + quoted(lossy(word)) + " found");
      }
      const ArgSpec& arg = *positionals[next_positional++];
      auto checked = check_value(arg, word);
      if (checked.index() == 1) return error(path, std::get<1>(checked));
      matches.values[arg.id] = std::move(std::get<0>(checked));
    }

    // A bare `ocr` has consumed nothing and gets the help page. `ocr --` has moved position_ past
    // first and gets the error instead. Both end with the same status.
    if (command.subcommand_required) {
      if (position_ == first) return help(path, ParserExit::Stream::standard_error, kParserErrorStatus);
      return error(path, "a subcommand is required but one was not provided");
    }
    // Words fill positionals in declared order, so those from next_positional on are unfilled. All
    // the required ones go into one message, each on its own line, such as "  <FILE_PATH>".
    std::string missing;
    for (std::size_t k = next_positional; k < positionals.size(); ++k) {
      if (positionals[k]->required) missing += "\n  <" + positionals[k]->value_name + ">";
    }
    if (!missing.empty()) return error(path, "the following required arguments were not provided:" + missing);
    // Defaults come last so that they never replace a typed value. A default that fails its own
    // check is reported like a bad argument.
    for (const auto& arg : command.args) {
      if (arg.default_value && !matches.values.contains(arg.id)) {
        auto checked = check_value(arg, *arg.default_value);
        if (checked.index() == 1) return error(path, std::get<1>(checked));
        matches.values[arg.id] = std::move(std::get<0>(checked));
      }
    }
    return std::nullopt;
  }

  const CommandSpec& root_;
  std::string_view program_name_;
  const std::vector<std::string>& args_;
  // Index of the current word, shared by all nested match_command calls.
  std::size_t position_ = 0;
  // Mutable because store is const yet has to record what it has seen.
  mutable std::set<const ArgSpec*> given_;
};

}  // namespace

// An unknown id gives false, just like a flag that was not given, so a misspelled id goes
// unnoticed.
bool ArgMatches::flag(std::string_view id) const {
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

// An empty string is still a value: `--output=` gives "", not nullopt.
std::optional<std::string> ArgMatches::value(std::string_view id) const {
  auto it = values.find(id);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::variant<ArgMatches, ParserExit> match_arguments(const CommandSpec& root, std::string_view program_name,
                                                     const std::vector<std::string>& args) {
  return Matcher(root, program_name, args).run();
}

ParserExit argument_error(const CommandSpec& root, std::string_view program_name,
                          const std::vector<std::string>& path, std::string_view message) {
  std::string text = "error: " + std::string(message) + "\n\n";
  text += "Usage: " + usage_line(root, program_name, path) + "\n\n";
  text += "For more information, try '--help'.\n";
  return ParserExit{ParserExit::Stream::standard_error, std::move(text), kParserErrorStatus};
}

}  // namespace corvane::cvcli
