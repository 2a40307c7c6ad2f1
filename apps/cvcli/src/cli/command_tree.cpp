/*
 * Builds the CommandSpec tree that the parser matches against. Small helpers make one argument or
 * command each, and the two build functions append the finished commands to a parent passed by
 * reference. The ids set here are the keys under which the parser stores values and
 * cli_from_matches.cpp reads them, so both sides must change together. Defaults are kept as text
 * and are checked only when a command line is parsed.
 */
#include "cli/command_tree.h"

#include <charconv>

namespace corvane::cvcli {
namespace {

// The id keeps its underscores and the long name gets hyphens: "force_consent" is typed as
// `--force-consent`.
ArgSpec flag(std::string id, std::string help = {}) {
  ArgSpec arg;
  arg.kind = ArgKind::flag;
  // Copied before id is moved away below.
  arg.long_name = id;
  for (char& c : arg.long_name) c = c == '_' ? '-' : c;
  arg.id = std::move(id);
  arg.help = std::move(help);
  return arg;
}

// Starts from flag() for the id and the hyphenated name, then changes the kind so that the parser
// expects a value. Without a default, an option that was not given has no entry in the matches.
ArgSpec option(std::string id, std::string value_name, ValueKind kind, std::string help = {},
               std::optional<std::string> default_value = std::nullopt) {
  ArgSpec arg = flag(std::move(id), std::move(help));
  arg.kind = ArgKind::option;
  arg.value_name = std::move(value_name);
  arg.value_kind = kind;
  arg.default_value = std::move(default_value);
  return arg;
}

// Takes both the default and the accepted words from the enum, so a new enum word becomes valid
// here without further changes. The default must be among enum_words, or each run that leaves the
// option out fails its check.
template <typename E>
ArgSpec word_option(std::string id, std::string value_name, E default_value, std::string help = {}) {
  ArgSpec arg = option(std::move(id), std::move(value_name), ValueKind::word_list, std::move(help),
                       std::string(enum_word(default_value)));
  for (std::string_view word : enum_words<E>()) arg.possible_values.emplace_back(word);
  return arg;
}

// Always required, and without a long name: it is matched by its place in the args list, so the
// order of positionals matters.
ArgSpec positional(std::string id, std::string value_name, ValueKind kind, std::string help = {}) {
  ArgSpec arg;
  arg.kind = ArgKind::positional;
  arg.id = std::move(id);
  arg.value_name = std::move(value_name);
  arg.value_kind = kind;
  arg.help = std::move(help);
  arg.required = true;
  return arg;
}

ArgSpec output_option(std::string help = {}) {
  ArgSpec arg = option("output", "OUTPUT", ValueKind::path, std::move(help));
  // The one short name set in this tree. The path kind takes bytes as typed, and without a default
  // the record's output stays empty.
  arg.short_name = 'o';
  return arg;
}

ArgSpec source_option(std::string help = {}) {
  return option("source", "SOURCE", ValueKind::text, std::move(help), "cli");
}

// An option with a value, not a flag: `--speaker=false` turns it off and a bare `--speaker` is an
// error. The words must stay "true" and "false", because the conversion compares with "true".
ArgSpec speaker_option(std::string help = {}) {
  ArgSpec arg = option("speaker", "SPEAKER", ValueKind::word_list, std::move(help), "true");
  arg.possible_values = {"true", "false"};
  return arg;
}

ArgSpec num_speakers_option(std::string help = {}) {
  // The default is text like a typed value and passes the same 0 to 65535 check.
  return option("num_speakers", "NUM_SPEAKERS", ValueKind::u16_number, std::move(help), "0");
}

// Leaves subcommand_required false, as suits a command that does its own work.
CommandSpec command(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
  CommandSpec spec;
  spec.name = std::move(name);
  spec.about = std::move(about);
  spec.args = std::move(args);
  return spec;
}

// Sets subcommand_required, so the group given nothing shows its help instead of parsing
// successfully.
CommandSpec group(std::string name, std::string about, std::vector<CommandSpec> subcommands) {
  CommandSpec spec = command(std::move(name), std::move(about));
  spec.subcommands = std::move(subcommands);
  spec.subcommand_required = true;
  return spec;
}

constexpr const char* kResultFileHelp = "写入结果文件；省略则输出到 stdout";
constexpr const char* kJsonHelp = "输出机器可读 JSON";
constexpr const char* kOcrTaskIdHelp = "OCR job_id/task_id";
constexpr const char* kOcrFormatHelp = "输出格式";

// Shared by `ocr status` and `ocr-status`, so a change here reaches both. Each call returns a
// fresh list.
std::vector<ArgSpec> ocr_status_args() {
  return {positional("task_id", "TASK_ID", ValueKind::text, kOcrTaskIdHelp), flag("json", kJsonHelp)};
}

// Shared by `ocr result` and `ocr-result` in the same way.
std::vector<ArgSpec> ocr_result_args() {
  return {positional("task_id", "TASK_ID", ValueKind::text, kOcrTaskIdHelp), output_option(kResultFileHelp),
          word_option("format", "FORMAT", OutputFormat::json, kOcrFormatHelp)};
}

}  // namespace

CommandSpec build_cli_command() {
  CommandSpec root = command("cvcli", "集团 AI 工具统一命令行入口");
  // Only the root gets a version, so `-V` and `--version` work only before a subcommand name.
  root.version = std::string(kCliVersion);
  root.subcommand_required = true;
  build_subcommand_tree(root);
  return root;
}

// Appends without looking at what is there, so a second call on the same root would add each
// command twice.
void build_subcommand_tree(CommandSpec& root) {
  root.subcommands.push_back(
      group("auth", "登录、退出和查看当前用户",
            {
                command("login", "打开浏览器完成 Logto 登录",
                        {flag("force_consent", "强制显示授权确认，用于新增或修复服务权限")}),
                command("logout", "清除本机登录态"),
                command("status", "查看是否已登录", {flag("json", kJsonHelp)}),
                command("whoami", "输出当前用户信息", {flag("json", kJsonHelp)}),
            }));
  root.subcommands.push_back(
      command("doctor", "检查共享认证和已实现能力的服务状态",
              {flag("json", kJsonHelp),
               word_option("service", "SERVICE", DoctorScope::all,
                           "诊断范围；core 检查共享认证，ocr/asr 检查对应能力，all 检查全部")}));
  // Both arguments are flags, so nothing here can be missing.
  root.subcommands.push_back(
      command("capabilities", "列出当前 CLI 支持的集团工具能力",
              {flag("json", kJsonHelp), flag("all", "同时显示 preview/planned 等尚未正式实现的能力")}));
  root.subcommands.push_back(
      group("ocr", "提交、查询和下载 OCR 任务",
            {
                command("run", "提交 OCR 任务、自动轮询并下载结果",
                        {positional("file_path", "FILE_PATH", ValueKind::path, "待识别 PDF 或图片文件"),
                         output_option(kResultFileHelp),
                         word_option("format", "FORMAT", OutputFormat::json, kOcrFormatHelp),
                         source_option("调用来源标识，如 cli、workbuddy、opencode"),
                         flag("no_wait", "只提交任务不等待结果，等价于 ocr submit")}),
                command("submit", "只提交 OCR 任务并返回 job_id",
                        {positional("file_path", "FILE_PATH", ValueKind::path, "待识别 PDF 或图片文件"),
                         output_option("写入提交结果 JSON；省略则输出到 stdout"),
                         word_option("format", "FORMAT", OutputFormat::json, kOcrFormatHelp),
                         source_option("调用来源标识，如 cli、workbuddy、opencode")}),
                command("status", "查询 OCR 任务状态", ocr_status_args()),
                command("result", "下载 OCR 任务结果", ocr_result_args()),
            }));
  CommandSpec asr = command("asr", "");
  // Must run before asr is moved into the root below, since the moved-from object is no longer
  // part of the tree.
  build_asr_subcommands(asr);
  // Set by hand because asr is not made by group(). Without it a bare `asr` would parse, and fail
  // only later, when the conversion finds no subcommand.
  asr.subcommand_required = true;
  asr.about = "提交、查询和下载 ASR 语音识别任务";
  root.subcommands.push_back(std::move(asr));
  root.subcommands.push_back(
      group("mcp", "通过 MCP stdio 向 Agent 提供非阻塞能力", {command("serve", "启动 MCP stdio 服务")}));
  // Top-level commands with a hyphen in the name; the conversion gives them records of their own,
  // apart from the ocr group.
  root.subcommands.push_back(command("ocr-status", "", ocr_status_args()));
  root.subcommands.push_back(command("ocr-result", "", ocr_result_args()));
  root.subcommands.push_back(
      group("config", "查看配置路径和当前配置",
            {command("show", "显示当前生效配置"), command("path", "显示配置文件路径")}));
}

// Appends to asr as build_subcommand_tree does to the root. The ids must match those that
// asr_command reads: a wrong value id makes the conversion fail, a wrong flag id just reads as
// false.
void build_asr_subcommands(CommandSpec& asr) {
  const char* file_help = "待识别音频或视频文件";
  asr.subcommands.push_back(
      command("run", "提交 ASR 任务、自动轮询并输出识别结果",
              {positional("file_path", "FILE_PATH", ValueKind::path, file_help),
               output_option(kResultFileHelp), word_option("format", "FORMAT", AsrOutputFormat::json),
               source_option(), speaker_option("是否启用说话人分离"),
               word_option("speaker_backend", "SPEAKER_BACKEND", SpeakerBackend::campplus),
               word_option("segment_source", "SEGMENT_SOURCE", SegmentSource::auto_detect),
               num_speakers_option("说话人数；0 表示自动判断"), flag("enable_lid", "启用语言识别"),
               flag("no_wait", "只提交任务，不等待结果")}));
  // Declares no `format` or `no_wait`, so typing either one here is an unexpected argument.
  asr.subcommands.push_back(command(
      "submit", "只提交 ASR 任务并返回 task_id",
      {positional("file_path", "FILE_PATH", ValueKind::path, file_help), output_option(), source_option(),
       speaker_option(), word_option("speaker_backend", "SPEAKER_BACKEND", SpeakerBackend::campplus),
       word_option("segment_source", "SEGMENT_SOURCE", SegmentSource::auto_detect), num_speakers_option(),
       flag("enable_lid")}));
  asr.subcommands.push_back(command("status", "查询 ASR 任务状态",
                                    {positional("task_id", "TASK_ID", ValueKind::text), flag("json")}));
  asr.subcommands.push_back(command("result", "下载 ASR 识别结果",
                                    {positional("task_id", "TASK_ID", ValueKind::text), output_option(),
                                     word_option("format", "FORMAT", AsrOutputFormat::json)}));
  // `cancel` exists only for asr; the ocr group has no counterpart.
  asr.subcommands.push_back(
      command("cancel", "取消 ASR 任务", {positional("task_id", "TASK_ID", ValueKind::text), flag("json")}));
}

}  // namespace corvane::cvcli
