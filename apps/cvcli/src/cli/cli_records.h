// The parsed command line: one `Cli` holding one `Commands` value. Fields are in declaration
// order and carry the names of the arguments that fill them; paths are kept exactly as typed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli_core/auth_command.h"
#include "cli_core/value_enums.h"

namespace corvane::cvcli {

using PathArg = std::filesystem::path;

// The alternative held tells which subcommand was given. cli_from_matches.cpp fills these structs
// by position, so reordering fields of the same type changes their meaning without a compile
// error.
struct OcrCommand {
  struct Run {
    PathArg file_path;
    // Empty when the option was not given; an empty path typed as `--output=` is still present.
    std::optional<PathArg> output;
    // Repeats the default of the command tree, whose value overwrites this one after parsing.
    // Change both together, or records built directly will differ.
    OutputFormat format = OutputFormat::json;
    std::string source;
    bool no_wait = false;
  };
  struct Submit {
    PathArg file_path;
    std::optional<PathArg> output;
    OutputFormat format = OutputFormat::json;
    std::string source;
  };
  struct Status {
    std::string task_id;
    bool json = false;
  };
  struct Result {
    std::string task_id;
    std::optional<PathArg> output;
    OutputFormat format = OutputFormat::json;
  };
  std::variant<Run, Submit, Status, Result> value;
};

struct AsrCommand {
  struct Run {
    PathArg file_path;
    std::optional<PathArg> output;
    AsrOutputFormat format = AsrOutputFormat::json;
    std::string source;
    bool speaker = true;
    SpeakerBackend speaker_backend = SpeakerBackend::campplus;
    SegmentSource segment_source = SegmentSource::auto_detect;
    // Zero means that the number is detected automatically, as the option's help says.
    std::uint16_t num_speakers = 0;
    bool enable_lid = false;
    bool no_wait = false;
  };
  // Unlike Run it has neither format nor no_wait, and the command tree declares neither for it.
  struct Submit {
    PathArg file_path;
    std::optional<PathArg> output;
    std::string source;
    bool speaker = true;
    SpeakerBackend speaker_backend = SpeakerBackend::campplus;
    SegmentSource segment_source = SegmentSource::auto_detect;
    std::uint16_t num_speakers = 0;
    bool enable_lid = false;
  };
  struct Status {
    std::string task_id;
    bool json = false;
  };
  struct Result {
    std::string task_id;
    std::optional<PathArg> output;
    AsrOutputFormat format = AsrOutputFormat::json;
  };
  struct Cancel {
    std::string task_id;
    bool json = false;
  };
  std::variant<Run, Submit, Status, Result, Cancel> value;
};

struct McpCommand {
  struct Serve {};
  std::variant<Serve> value;
};

// Show and Path have no fields, so only the variant's type tells them apart.
struct ConfigCommand {
  struct Show {};
  struct Path {};
  std::variant<Show, Path> value;
};

struct Commands {
  struct Auth {
    AuthCommand command;
  };
  struct Doctor {
    bool json = false;
    DoctorScope service = DoctorScope::all;
  };
  struct Capabilities {
    bool json = false;
    bool all = false;
  };
  struct Ocr {
    OcrCommand command;
  };
  struct Asr {
    AsrCommand command;
  };
  struct Mcp {
    McpCommand command;
  };
  // Same fields as OcrCommand::Status but a separate alternative, so code visiting Commands must
  // handle both spellings.
  struct OcrStatus {
    std::string task_id;
    bool json = false;
  };
  struct OcrResult {
    std::string task_id;
    std::optional<PathArg> output;
    OutputFormat format = OutputFormat::json;
  };
  struct Config {
    ConfigCommand command;
  };
  // A default-constructed value holds Auth, the first alternative.
  std::variant<Auth, Doctor, Capabilities, Ocr, Asr, Mcp, OcrStatus, OcrResult, Config> value;
};

struct Cli {
  Commands command;
};

}  // namespace corvane::cvcli
