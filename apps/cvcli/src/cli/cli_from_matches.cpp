/*
 * Turns the string matches of the parser into one typed Cli record. It goes down one ArgMatches
 * level at a time, from the root to a group and then its subcommand, and picks the record by
 * command name. Fields reads the arguments of one level by id and converts them. Failures travel
 * as a thrown Missing, which cli_from_arg_matches catches and returns as text, so the functions in
 * between need no error paths. The conversions rely on values having passed the parser's checks.
 */
#include <charconv>

#include "cli/command_tree.h"
#include "platform/path_text.h"

namespace corvane::cvcli {
namespace {

// A conversion failure: the argument-error text of the parser.
struct Missing {
  std::string message;
};

// Keeps a reference to the matches, so it must not outlive them.
class Fields {
 public:
  explicit Fields(const ArgMatches& matches) : matches_(matches) {}

  // Throws when the id has no value; an empty string counts as a value. Options with a default are
  // filled in by the parser, so in practice a throw points to an id that differs from the one in
  // the command tree.
  std::string text(std::string_view id) const {
    auto value = matches_.value(id);
    if (!value) throw Missing{"the following required argument was not provided: " + std::string(id)};
    return *value;
  }
  PathArg path(std::string_view id) const { return platform::utf8_path(text(id)); }
  // Absence is a normal result here, for options without a default such as `output`.
  std::optional<PathArg> optional_path(std::string_view id) const {
    auto value = matches_.value(id);
    if (!value) return std::nullopt;
    return platform::utf8_path(*value);
  }
  bool flag(std::string_view id) const { return matches_.flag(id); }
  template <typename E>
  E word(std::string_view id) const {
    // A word that is not in the enum gives the same message as a missing one.
    auto value = enum_from_word<E>(text(id));
    if (!value) throw Missing{"the following required argument was not provided: " + std::string(id)};
    return *value;
  }
  // Anything but exactly "true" is false; the parser's value list is what limits the input to the
  // two words.
  bool boolean(std::string_view id) const { return text(id) == "true"; }
  std::uint16_t u16(std::string_view id) const {
    const std::string value = text(id);
    std::string_view digits = value;
    // from_chars rejects a plus sign, which the parser allows: "+12" becomes "12" and gives 12.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint16_t number = 0;
    // The result code is not looked at, because the parser has already checked the range. On
    // failure number stays 0, which is also right for "-0": the parser accepts it, but an unsigned
    // from_chars does not.
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return number;
  }

 private:
  const ArgMatches& matches_;
};

// The result points into the given matches and lives only as long as they do.
const ArgMatches& subcommand_of(const ArgMatches& matches) {
  const ArgMatches* sub = matches.matched_subcommand();
  if (sub == nullptr) throw Missing{"a subcommand is required but one was not provided"};
  return *sub;
}

// Reached when a command parsed but has no branch here, so a command added to the tree needs one.
// Being noreturn, it can end functions that must return a value.
[[noreturn]] void unrecognized(const std::string& name) {
  throw Missing{"the subcommand '" + name + "' wasn't recognized"};
}

AuthCommand auth_command(const ArgMatches& m) {
  const Fields f(m);
  // Ids keep their underscore, "force_consent", although the option is typed `--force-consent`.
  if (m.command_name == "login") return {AuthCommand::Login{f.flag("force_consent")}};
  if (m.command_name == "logout") return {AuthCommand::Logout{}};
  if (m.command_name == "status") return {AuthCommand::Status{f.flag("json")}};
  if (m.command_name == "whoami") return {AuthCommand::Whoami{f.flag("json")}};
  unrecognized(m.command_name);
}

OcrCommand ocr_command(const ArgMatches& m) {
  const Fields f(m);
  if (m.command_name == "run") {
    // The values follow the field order of the record. They are evaluated left to right, so the
    // first missing one is the one reported.
    return {OcrCommand::Run{f.path("file_path"), f.optional_path("output"), f.word<OutputFormat>("format"),
                            f.text("source"), f.flag("no_wait")}};
  }
  if (m.command_name == "submit") {
    return {OcrCommand::Submit{f.path("file_path"), f.optional_path("output"), f.word<OutputFormat>("format"),
                               f.text("source")}};
  }
  if (m.command_name == "status") return {OcrCommand::Status{f.text("task_id"), f.flag("json")}};
  if (m.command_name == "result") {
    return {OcrCommand::Result{f.text("task_id"), f.optional_path("output"), f.word<OutputFormat>("format")}};
  }
  unrecognized(m.command_name);
}

AsrCommand asr_command(const ArgMatches& m) {
  const Fields f(m);
  if (m.command_name == "run") {
    // enable_lid and no_wait are neighbours of the same type; swapping them would still compile.
    return {AsrCommand::Run{f.path("file_path"), f.optional_path("output"), f.word<AsrOutputFormat>("format"),
                            f.text("source"), f.boolean("speaker"), f.word<SpeakerBackend>("speaker_backend"),
                            f.word<SegmentSource>("segment_source"), f.u16("num_speakers"),
                            f.flag("enable_lid"), f.flag("no_wait")}};
  }
  if (m.command_name == "submit") {
    return {AsrCommand::Submit{f.path("file_path"), f.optional_path("output"), f.text("source"),
                               f.boolean("speaker"), f.word<SpeakerBackend>("speaker_backend"),
                               f.word<SegmentSource>("segment_source"), f.u16("num_speakers"),
                               f.flag("enable_lid")}};
  }
  if (m.command_name == "status") return {AsrCommand::Status{f.text("task_id"), f.flag("json")}};
  if (m.command_name == "result") {
    return {
        AsrCommand::Result{f.text("task_id"), f.optional_path("output"), f.word<AsrOutputFormat>("format")}};
  }
  if (m.command_name == "cancel") return {AsrCommand::Cancel{f.text("task_id"), f.flag("json")}};
  unrecognized(m.command_name);
}

// Takes the level below the root. Groups hand their own subcommand on, while plain commands read
// their fields straight from m.
Commands commands(const ArgMatches& m) {
  const Fields f(m);
  const std::string& name = m.command_name;
  if (name == "auth") return {Commands::Auth{auth_command(subcommand_of(m))}};
  if (name == "doctor") return {Commands::Doctor{f.flag("json"), f.word<DoctorScope>("service")}};
  if (name == "capabilities") return {Commands::Capabilities{f.flag("json"), f.flag("all")}};
  if (name == "ocr") return {Commands::Ocr{ocr_command(subcommand_of(m))}};
  if (name == "asr") return {Commands::Asr{asr_command(subcommand_of(m))}};
  if (name == "mcp") {
    const ArgMatches& sub = subcommand_of(m);
    // The record has no fields, so the name is all there is to check.
    if (sub.command_name != "serve") unrecognized(sub.command_name);
    return {Commands::Mcp{McpCommand{McpCommand::Serve{}}}};
  }
  if (name == "ocr-status") return {Commands::OcrStatus{f.text("task_id"), f.flag("json")}};
  if (name == "ocr-result") {
    return {
        Commands::OcrResult{f.text("task_id"), f.optional_path("output"), f.word<OutputFormat>("format")}};
  }
  if (name == "config") {
    const ArgMatches& sub = subcommand_of(m);
    if (sub.command_name == "show") return {Commands::Config{ConfigCommand{ConfigCommand::Show{}}}};
    if (sub.command_name == "path") return {Commands::Config{ConfigCommand{ConfigCommand::Path{}}}};
    unrecognized(sub.command_name);
  }
  unrecognized(name);
}

}  // namespace

// For `ocr status 42` the root's subcommand is ocr and its subcommand status, giving Ocr holding
// Status with task_id "42" and json false. Only Missing is caught; other exceptions pass through.
std::variant<Cli, std::string> cli_from_arg_matches(const ArgMatches& matches) {
  try {
    return Cli{commands(subcommand_of(matches))};
  } catch (Missing& missing) {
    return std::move(missing.message);
  }
}

}  // namespace corvane::cvcli
