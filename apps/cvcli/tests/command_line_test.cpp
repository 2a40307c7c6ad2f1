/*
 * Checks the command line parser inside the test process, without starting the program. A parse
 * yields either the command tree or a `ParserExit` holding the text, stream and status the program
 * would end with, so help and errors can be compared as values. The helpers `parsed` and `exited`
 * each expect one of the two and record a test failure on the other. The tests go from accepted
 * commands and their defaults through the argument errors to help and version.
 */
#include <gtest/gtest.h>

#include "cli/command_tree.h"
#include "cli/parse_cli.h"

namespace corvane::cvcli {
namespace {

// Puts a full program path in front of the words, as a real argument list has. The usage lines
// checked below start with `cvcli.exe`, so the parser must drop the folders.
std::variant<Cli, ParserExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/tools/cvcli.exe");
  return parse_args(words);
}

// An unexpected exit is recorded with its text, and an `Mcp` command is returned as a filler. A
// caller that then asks for another alternative gets `std::bad_variant_access`, which ends that
// test.
Commands parsed(std::vector<std::string> words) {
  auto result = parse(words);
  if (auto* exit = std::get_if<ParserExit>(&result)) {
    ADD_FAILURE() << exit->text;
    return Commands{Commands::Mcp{}};
  }
  return std::get<Cli>(std::move(result)).command;
}

ParserExit exited(std::vector<std::string> words) {
  auto result = parse(words);
  if (auto* exit = std::get_if<ParserExit>(&result)) return *exit;
  ADD_FAILURE() << "parsed without an exit";
  // An empty record lets the caller's comparisons run on after the failure has been recorded.
  return {};
}

TEST(CommandLineTest, OcrCommandsAndDefaults) {
  // Two layers are unwrapped: the top-level variant gives the `ocr` group, and the variant inside
  // it gives the subcommand.
  auto run =
      std::get<OcrCommand::Run>(std::get<Commands::Ocr>(parsed({"ocr", "run", "a.pdf"}).value).command.value);
  EXPECT_EQ(run.file_path, PathArg("a.pdf"));
  EXPECT_FALSE(run.output);
  EXPECT_EQ(run.format, OutputFormat::json);
  EXPECT_EQ(run.source, "cli");
  EXPECT_FALSE(run.no_wait);

  // Mixes the spellings of an option's value: the next word after a short or a long name, and `=`
  // after a long one.
  auto submit = std::get<OcrCommand::Submit>(
      std::get<Commands::Ocr>(
          parsed({"ocr", "submit", "a.pdf", "-o", "submit.json", "--format", "markdown", "--source=opencode"})
              .value)
          .command.value);
  EXPECT_EQ(submit.output, PathArg("submit.json"));
  EXPECT_EQ(submit.format, OutputFormat::markdown);
  EXPECT_EQ(submit.source, "opencode");

  // The hyphenated forms are commands of the top level, so a single unwrapping reaches them.
  auto status = std::get<Commands::OcrStatus>(parsed({"ocr-status", "T1", "--json"}).value);
  EXPECT_EQ(status.task_id, "T1");
  EXPECT_TRUE(status.json);
  auto result = std::get<Commands::OcrResult>(parsed({"ocr-result", "T1"}).value);
  EXPECT_EQ(result.format, OutputFormat::json);
  EXPECT_FALSE(result.output);
  // A value may also be attached to the short name: everything after `-o` counts, giving "out.md".
  auto attached = std::get<OcrCommand::Result>(
      std::get<Commands::Ocr>(parsed({"ocr", "result", "T1", "-oout.md"}).value).command.value);
  EXPECT_EQ(attached.output, PathArg("out.md"));
}

TEST(CommandLineTest, OtherCommands) {
  auto doctor = std::get<Commands::Doctor>(parsed({"doctor"}).value);
  EXPECT_FALSE(doctor.json);
  EXPECT_EQ(doctor.service, DoctorScope::all);
  auto capabilities = std::get<Commands::Capabilities>(parsed({"capabilities", "--all", "--json"}).value);
  EXPECT_TRUE(capabilities.all && capabilities.json);
  auto login = std::get<AuthCommand::Login>(
      std::get<Commands::Auth>(parsed({"auth", "login", "--force-consent"}).value).command.value);
  EXPECT_TRUE(login.force_consent);
  EXPECT_TRUE(std::holds_alternative<ConfigCommand::Path>(
      std::get<Commands::Config>(parsed({"config", "path"}).value).command.value));
  // `mcp serve` is checked by its outer alternative alone.
  EXPECT_TRUE(std::holds_alternative<Commands::Mcp>(parsed({"mcp", "serve"}).value));
}

TEST(CommandLineTest, AsrArguments) {
  auto run =
      std::get<AsrCommand::Run>(std::get<Commands::Asr>(parsed({"asr", "run", "a.wav"}).value).command.value);
  EXPECT_EQ(run.format, AsrOutputFormat::json);
  EXPECT_TRUE(run.speaker);
  EXPECT_EQ(run.speaker_backend, SpeakerBackend::campplus);
  EXPECT_EQ(run.segment_source, SegmentSource::auto_detect);
  // Without the option the count is 0, the same default as in the MCP record for a submitted ASR
  // task.
  EXPECT_EQ(run.num_speakers, 0);

  // `--speaker` takes a value, so it can be switched off, while `--enable-lid` is a bare flag. The
  // count accepts a leading plus sign: `+3` gives 3.
  auto submit = std::get<AsrCommand::Submit>(
      std::get<Commands::Asr>(
          parsed({"asr", "submit", "a.wav", "--speaker", "false", "--speaker-backend", "3d-speaker",
                  "--segment-source", "modelscope-vad", "--num-speakers=+3", "--enable-lid"})
              .value)
          .command.value);
  EXPECT_FALSE(submit.speaker);
  EXPECT_EQ(submit.speaker_backend, SpeakerBackend::three_d_speaker);
  EXPECT_EQ(submit.segment_source, SegmentSource::modelscope_vad);
  EXPECT_EQ(submit.num_speakers, 3);
  EXPECT_TRUE(submit.enable_lid);

  // 65535 is the largest count accepted; 65536 is refused in the table of errors below.
  auto max = std::get<AsrCommand::Submit>(
      std::get<Commands::Asr>(parsed({"asr", "submit", "a.wav", "--num-speakers", "65535"}).value)
          .command.value);
  EXPECT_EQ(max.num_speakers, 65535);
  // `text` is a format of the ASR results only; `ocr result` refuses it.
  auto text = std::get<AsrCommand::Result>(
      std::get<Commands::Asr>(parsed({"asr", "result", "T", "--format", "text"}).value).command.value);
  EXPECT_EQ(text.format, AsrOutputFormat::text);
}

// Every argument error: standard error, status 2, the message first and the usage after it.
TEST(CommandLineTest, ArgumentErrors) {
  // Near twins mark the borders between the errors. `--num-speakers=-1` hands over a value that is
  // out of range, but a separate `-1` is read as an option nobody knows. 65536 is a valid integer
  // outside the range, while twenty nines do not fit the integer type at all. `--json=1` is quoted
  // whole where the command has no `--json`; where the flag exists, only its value is refused.
  // Names of values are case-sensitive, so `JSON` and `OCR` fail.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ocr", "run", "a.pdf", "--format", "text"},
       "error: invalid value 'text' for '--format <FORMAT>'\n  [possible values: json, markdown]\n"},
      {{"ocr", "run", "a.pdf", "--format", "JSON"},
       "error: invalid value 'JSON' for '--format <FORMAT>'\n  [possible values: json, markdown]\n"},
      {{"ocr", "result", "T", "--format", "text"}, "error: invalid value 'text' for '--format <FORMAT>'\n"},
      {{"doctor", "--service", "OCR"},
       "error: invalid value 'OCR' for '--service <SERVICE>'\n  [possible values: all, core, ocr, asr]\n"},
      {{"asr", "run", "a.wav", "--speaker", "yes"},
       "error: invalid value 'yes' for '--speaker <SPEAKER>'\n  [possible values: true, false]\n"},
      {{"asr", "run", "a.wav", "--num-speakers", "65536"},
       "error: invalid value '65536' for '--num-speakers <NUM_SPEAKERS>': 65536 is not in 0..=65535\n"},
      {{"asr", "run", "a.wav", "--num-speakers=-1"},
       "error: invalid value '-1' for '--num-speakers <NUM_SPEAKERS>': -1 is not in 0..=65535\n"},
      {{"asr", "run", "a.wav", "--num-speakers", "3x"},
       "error: invalid value '3x' for '--num-speakers <NUM_SPEAKERS>': invalid digit found in string\n"},
      {{"asr", "run", "a.wav", "--num-speakers="},
       "error: invalid value '' for '--num-speakers <NUM_SPEAKERS>': cannot parse integer from empty "
       "string\n"},
      {{"asr", "run", "a.wav", "--num-speakers", "99999999999999999999"},
       "error: invalid value '99999999999999999999' for '--num-speakers <NUM_SPEAKERS>': number too large to "
       "fit in target type\n"},
      {{"asr", "run", "a.wav", "--num-speakers", "-1"}, "error: unexpected argument '-1' found\n"},
      {{"asr", "run", "a.wav", "--format", "--no-wait"},
       "error: a value is required for '--format <FORMAT>' but none was supplied\n"},
      {{"asr", "--version"}, "error: unexpected argument '--version' found\n"},
      {{"ocr", "--version"}, "error: unexpected argument '--version' found\n"},
      {{"ocr", "submit", "a.pdf", "--no-wait"}, "error: unexpected argument '--no-wait' found\n"},
      {{"auth", "logout", "--json"}, "error: unexpected argument '--json' found\n"},
      {{"capabilities", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times\n"},
      {{"ocr-status"}, "error: the following required arguments were not provided:\n  <TASK_ID>\n"},
      {{"ocr", "frobnicate"}, "error: unrecognized subcommand 'frobnicate'\n"},
      {{"ocr", "run", "a.pdf", "--output"},
       "error: a value is required for '--output <OUTPUT>' but none was supplied\n"},
      {{"ocr", "run", "a.pdf", "b.pdf"}, "error: unexpected argument 'b.pdf' found\n"},
      {{"ocr", "run", "a.pdf", "--json=1"}, "error: unexpected argument '--json=1' found\n"},
      {{"capabilities", "--json=yes"},
       "error: unexpected value 'yes' for '--json' found; no more were expected\n"},
  };
  for (const auto& [words, message] : cases) {
    const ParserExit exit = exited(words);
    EXPECT_EQ(exit.status, 2) << message;
    EXPECT_EQ(exit.stream, ParserExit::Stream::standard_error) << message;
    // The expected text is only the beginning of the output, so a case may stop after the first
    // line, as the one for `ocr result` does.
    EXPECT_TRUE(exit.text.starts_with(message)) << exit.text;
    EXPECT_NE(exit.text.find("\nUsage: cvcli.exe "), std::string::npos) << exit.text;
    EXPECT_TRUE(exit.text.ends_with("For more information, try '--help'.\n")) << exit.text;
  }
  // The usage line belongs to the subcommand where the parsing failed, not to the top level.
  EXPECT_NE(exited({"asr", "run", "a.wav", "--num-speakers", "65536"})
                .text.find("Usage: cvcli.exe asr run [OPTIONS] <FILE_PATH>"),
            std::string::npos);
}

TEST(CommandLineTest, HelpAndVersion) {
  // A bare call prints the same text as `--help`, but as an error: on standard error and with
  // status 2.
  const ParserExit alone = exited({});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.stream, ParserExit::Stream::standard_error);
  EXPECT_TRUE(alone.text.starts_with("集团 AI 工具统一命令行入口\n\nUsage: cvcli.exe <COMMAND>\n"))
      << alone.text;
  const ParserExit help = exited({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.stream, ParserExit::Stream::standard_output);
  EXPECT_EQ(help.text, alone.text);
  // Commands in table order, the two short forms without text.
  const std::string& text = help.text;
  // Each search starts where the last line was found, so the lines must appear in this order and
  // not merely somewhere in the text. A line feed right after `ocr-status` and `ocr-result` proves
  // that they have no description; the entries that end in blanks check only the name and its
  // column.
  std::size_t at = 0;
  for (const char* line :
       {"  auth          登录、退出和查看当前用户\n", "  doctor        ", "  capabilities  ",
        "  ocr           ", "  asr           提交、查询和下载 ASR 语音识别任务\n", "  mcp           ",
        "  ocr-status\n", "  ocr-result\n", "  config        查看配置路径和当前配置\n", "  help          "}) {
    const auto found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
  EXPECT_NE(text.find("  -V, --version  Print version\n"), std::string::npos) << text;

  // A group without a subcommand behaves like the bare program: it shows its usage and exits with
  // 2.
  for (const char* group : {"auth", "ocr", "asr", "mcp", "config"}) {
    const ParserExit exit = exited({group});
    EXPECT_EQ(exit.status, 2) << group;
    EXPECT_EQ(exit.stream, ParserExit::Stream::standard_error) << group;
    EXPECT_NE(exit.text.find(std::string("Usage: cvcli.exe ") + group + " <COMMAND>"), std::string::npos)
        << exit.text;
  }

  // Asked for by name, the version is a success on standard output, in the long and the short form
  // alike.
  const ParserExit version = exited({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.stream, ParserExit::Stream::standard_output);
  EXPECT_EQ(version.text, "cvcli 0.5.7\n");
  EXPECT_EQ(exited({"-V"}).text, "cvcli 0.5.7\n");

  const ParserExit doctor = exited({"doctor", "-h"});
  EXPECT_EQ(doctor.status, 0);
  EXPECT_NE(
      doctor.text.find("--service <SERVICE>  诊断范围；core 检查共享认证，ocr/asr 检查对应能力，all 检查全部 "
                       "[default: all] [possible values: all, core, ocr, asr]"),
      std::string::npos)
      << doctor.text;
  // Only the top level knows `--version`, so a command's help must not offer it; the errors above
  // refuse it after `asr` and `ocr`.
  EXPECT_EQ(doctor.text.find("--version"), std::string::npos);

  // Three ways lead to the same page: `help` before the path, `--help` after it, and `help` within
  // the group.
  const ParserExit nested = exited({"help", "ocr", "run"});
  EXPECT_EQ(nested.status, 0);
  EXPECT_EQ(nested.stream, ParserExit::Stream::standard_output);
  EXPECT_EQ(nested.text, exited({"ocr", "run", "--help"}).text);
  EXPECT_EQ(nested.text, exited({"ocr", "help", "run"}).text);
  EXPECT_TRUE(nested.text.starts_with(
      "提交 OCR 任务、自动轮询并下载结果\n\nUsage: cvcli.exe ocr run [OPTIONS] <FILE_PATH>\n"))
      << nested.text;
  EXPECT_NE(nested.text.find("  -o, --output <OUTPUT>  写入结果文件；省略则输出到 stdout\n"),
            std::string::npos)
      << nested.text;
  // Help on an unknown command is an argument error, not a help page.
  EXPECT_EQ(exited({"help", "nope"}).status, 2);
}

}  // namespace
}  // namespace corvane::cvcli
