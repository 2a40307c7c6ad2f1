/*
 * Finds the installed WorkBuddy program and the CLI script inside it, picks a Node.js runtime new
 * enough for that script, and runs it with captured output. The steps feed each other:
 * find_workbuddy_cli gives the location, find_node_runtime also searches around it, and
 * run_workbuddy_cli needs both results. The two searches block on the registry, the disk or child
 * processes, so they belong off the event loop; run_workbuddy_cli moves its child to a blocking
 * job and awaits that. Both searches gather candidates first and then try them in turn until one
 * passes its checks.
 */
#include "ai_tools/workbuddy_cli.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "app/blocking.h"
#include "base/scope_exit.h"
#include "base/utf8.h"
#include "files/child_output.h"
#include "platform/canonical_path.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/registry.h"

namespace corvane::client {
namespace {
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kProgramName = "WorkBuddy.exe";
constexpr std::string_view kNodeName = "node.exe";
constexpr std::string_view kCliLabel = "WorkBuddy CLI";
constexpr std::size_t kCliTextLimit = 512;

// A failed metadata read counts as "not a regular file", so callers cannot tell a missing path
// from a folder.
bool is_regular_entry(const fs::path& path) {
  auto metadata = platform::file_metadata(path);
  return metadata && metadata->type == platform::FileType::regular;
}

std::string strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

// Folds A to Z only, so the result does not depend on the locale. The four-iterator form of
// std::equal returns false for different lengths instead of reading past the shorter text.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A missing value and a value that is not text both give nullopt, so callers treat them alike.
std::optional<std::string> registry_text(const platform::RegistryKey& key, std::string_view name) {
  auto value = key.get_value(name);
  if (!value) return std::nullopt;
  auto text = value->as_text();
  if (!text) return std::nullopt;
  return *text;
}

// The main-program candidates of one hive.
void collect_registry_candidates(platform::RegistryRoot root, std::vector<fs::path>& out) {
  // Candidates are only collected here, not checked. A key that is absent or unreadable adds
  // nothing and is no error.
  if (auto app_path = platform::RegistryKey::open(
          root, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\WorkBuddy.exe")) {
    if (auto text = registry_text(*app_path, "")) out.push_back(platform::utf8_path(strip_quotes(*text)));
  }
  // The second key is where 64-bit Windows keeps the entries of 32-bit installers.
  for (std::string_view uninstall :
       {"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
        "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}) {
    auto key = platform::RegistryKey::open(root, uninstall);
    if (!key) continue;
    auto names = key->subkey_names();
    if (!names) continue;
    for (const auto& name : *names) {
      if (name.size() > 2048) continue;
      auto entry = key->open_subkey(name);
      if (!entry) continue;
      auto display = registry_text(*entry, "DisplayName");
      // The whole display name must match: "workbuddy" passes, "WorkBuddy 2" does not.
      if (!display || !equals_ignoring_ascii_case(*display, "WorkBuddy")) continue;
      if (auto location = registry_text(*entry, "InstallLocation")) {
        out.push_back(platform::utf8_path(strip_quotes(*location)) / std::string(kProgramName));
      }
      if (auto icon = registry_text(*entry, "DisplayIcon")) {
        // An icon value may end in an index: "C:\App\WorkBuddy.exe",0 is cut at the comma and then
        // loses its quotes. Stripping first would leave the closing quote inside the text. Without
        // a comma, find gives npos and substr keeps everything.
        out.push_back(platform::utf8_path(strip_quotes(std::string_view(*icon).substr(0, icon->find(',')))));
      }
    }
  }
}

// std::unique drops only neighbouring duplicates, hence the sort. It also replaces the order of
// collection with path order, and that is the order in which callers try the candidates.
void sort_unique(std::vector<fs::path>& candidates) {
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
}

// Shared by the version probe and the real run, so a runtime is tested under the same setup it is
// used with. The two variables, which change how Electron and Node start, are listed without a
// value. Both streams are piped because a failed run is reported from stderr first and stdout
// second.
platform::ProcessOptions node_options(const fs::path& program, std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.program = program;
  options.args = std::move(args);
  options.env = {{"ELECTRON_RUN_AS_NODE", std::nullopt}, {"NODE_OPTIONS", std::nullopt}};
  options.stdout_mode = platform::StdioMode::pipe;
  options.stderr_mode = platform::StdioMode::pipe;
  return options;
}

// The canonical path of a candidate that reports a supported version.
std::optional<fs::path> check_node_candidate(const fs::path& candidate, const WorkBuddyCliTimings& timings) {
  // Resolved first, so the path that is checked, run and returned is one and the same. A candidate
  // that hangs can hold up the search for as long as version_limit allows.
  auto canonical = platform::canonical_path(candidate);
  if (!canonical || !is_regular_entry(*canonical)) return std::nullopt;
  auto ran =
      run_child_captured("node --version", node_options(*canonical, {"--version"}), timings.version_limit);
  if (!ran || !ran->status.success()) return std::nullopt;
  auto version = parse_node_version(to_valid_utf8(ran->stdout_bytes));
  if (!version || !is_supported_node_version(*version)) return std::nullopt;
  return *canonical;
}

std::string trimmed_text(const std::string& bytes) {
  return std::string(trim_unicode_whitespace(to_valid_utf8(bytes)));
}

// The detail of a runner error "{label}: {detail}".
std::string runner_detail(const Error& error, std::string_view label) {
  std::string_view text = error.message();
  const std::string prefix = std::string(label) + ": ";
  // "WorkBuddy CLI: access denied" becomes "access denied", which keeps the label from appearing
  // twice in the caller's message. Text without the prefix passes unchanged.
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return std::string(text);
}

}  // namespace

Result<WorkBuddyCliLocation> workbuddy_cli_from_program(const fs::path& program) {
  // A relative path would make the program depend on the client's working folder.
  if (!platform::is_absolute_path(program))
    return Error("无法规范化 WorkBuddy 主程序路径：the path is not absolute");
  auto canonical = platform::canonical_path(program);
  if (!canonical)
    return Error(fmt::format("无法规范化 WorkBuddy 主程序路径：{}", canonical.error().message()));
  if (!is_regular_entry(*canonical)) return Error("WorkBuddy 主程序不是普通文件");
  if (!canonical->has_parent_path()) return Error("WorkBuddy 安装目录结构不兼容");
  // The script is looked up from the resolved program path, so a link to the program still leads
  // to the real installation folder.
  const fs::path script =
      canonical->parent_path() / "resources" / "app.asar.unpacked" / "cli" / "bin" / "codebuddy";
  auto cli = platform::canonical_path(script);
  if (!cli) return Error(fmt::format("未找到 WorkBuddy 官方 CLI：{}", cli.error().message()));
  if (!is_regular_entry(*cli)) return Error("WorkBuddy 官方 CLI 不是普通文件");
  return WorkBuddyCliLocation{*canonical, *cli};
}

Result<WorkBuddyCliLocation> find_workbuddy_cli() {
  // An explicit setting is final: if it does not lead to a usable CLI, its error is returned and
  // the search below is not tried.
  if (auto configured = platform::get_env("CORVANE_WORKBUDDY_EXECUTABLE")) {
    return workbuddy_cli_from_program(platform::utf8_path(*configured));
  }
  std::vector<fs::path> candidates;
  collect_registry_candidates(platform::RegistryRoot::current_user, candidates);
  collect_registry_candidates(platform::RegistryRoot::local_machine, candidates);
  // Each folder is tried with and without a "Programs" level, because per-user and machine-wide
  // installs differ in that. An unset variable is skipped.
  for (std::string_view variable : {"LOCALAPPDATA", "ProgramFiles", "ProgramFiles(x86)"}) {
    auto value = platform::get_env(variable);
    if (!value) continue;
    candidates.push_back(platform::utf8_path(*value) / "Programs" / "WorkBuddy" / std::string(kProgramName));
    candidates.push_back(platform::utf8_path(*value) / "WorkBuddy" / std::string(kProgramName));
  }
  sort_unique(candidates);
  for (const auto& candidate : candidates) {
    // An empty InstallLocation yields the bare name WorkBuddy.exe, which is relative and dropped
    // here.
    if (!platform::is_absolute_path(candidate)) continue;
    // The reason a candidate failed is discarded; if none works, the caller gets the general
    // message below.
    if (auto location = workbuddy_cli_from_program(candidate)) return location;
  }
  return Error("未找到 WorkBuddy 官方 CLI。请先安装或更新 WorkBuddy 后重试");
}

// Reads three numbers from text such as "v20.11.1", giving {20, 11, 1}. A piece that is not a
// number is skipped, not fatal, and reading stops at the third number. "v18.20.8-rc1" yields just
// 18 and 20, because "8-rc1" is not wholly numeric, and so gives nullopt.
std::optional<std::array<std::uint32_t, 3>> parse_node_version(std::string_view report) {
  std::string text(trim_unicode_whitespace(report));
  std::string_view rest(text);
  while (rest.starts_with('v')) rest.remove_prefix(1);
  std::array<std::uint32_t, 3> version{};
  std::size_t found = 0;
  while (found < 3) {
    const std::size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    // std::from_chars does not accept a leading plus sign, so one is removed by hand.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t number = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
    // The end test rejects pieces with trailing text, and the error code rejects numbers too large
    // for 32 bits. The counter moves only on success, so the array has no gaps.
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) version[found++] = number;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (found < 3) return std::nullopt;
  return version;
}

bool is_supported_node_version(const std::array<std::uint32_t, 3>& version) {
  // Arrays compare element by element from the left: {20, 0, 0} passes on its first number, while
  // {18, 19, 9} fails on its second.
  return version >= std::array<std::uint32_t, 3>{18, 20, 8};
}

// Splits at semicolons outside quotes, dropping the quotes and empty entries: C:\a;"C:\b;c";;D:\d
// gives C:\a, C:\b;c and D:\d. After an unclosed quote, the rest of the list is one entry.
std::vector<std::string> split_path_list(std::string_view list) {
  std::vector<std::string> entries;
  std::string current;
  bool quoted = false;
  for (char c : list) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!current.empty()) entries.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it must be cleared before the next entry
      // is built.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) entries.push_back(std::move(current));
  return entries;
}

Result<fs::path> find_node_runtime(const WorkBuddyCliLocation& location, const WorkBuddyCliTimings& timings) {
  std::vector<fs::path> candidates;
  if (auto configured = platform::get_env("CORVANE_WORKBUDDY_NODE"))
    candidates.push_back(platform::utf8_path(*configured));
  if (auto path = platform::get_env("PATH")) {
    for (const auto& entry : split_path_list(*path)) {
      // A relative entry would make the search depend on the client's working folder.
      const fs::path folder = platform::utf8_path(entry);
      if (platform::is_absolute_path(folder)) candidates.push_back(folder / std::string(kNodeName));
    }
  }
  if (location.program_path.has_parent_path()) {
    const fs::path folder = location.program_path.parent_path();
    candidates.push_back(folder / std::string(kNodeName));
    candidates.push_back(folder / "resources" / std::string(kNodeName));
    candidates.push_back(folder / "Resources" / std::string(kNodeName));
  }
  sort_unique(candidates);
  for (const auto& candidate : candidates) {
    // Catches a relative CORVANE_WORKBUDDY_NODE, which was added above without a check.
    if (!platform::is_absolute_path(candidate)) continue;
    if (auto node = check_node_candidate(candidate, timings)) return *node;
  }
  return Error(
      "WorkBuddy 官方 CLI 需要 Node.js 18.20.8 或更高版本。未找到可用运行时，请先安装或更新 Node.js");
}

// The arguments are taken by value because a coroutine can be suspended long after its caller's
// variables are gone.
asio::awaitable<Result<std::string>> run_workbuddy_cli(WorkBuddyCliLocation location, fs::path node_path,
                                                       fs::path config_dir, std::vector<std::string> args,
                                                       WorkBuddyCliTimings timings) {
  std::vector<std::string> child_args;
  // Node takes the script as its first argument; what follows goes to the script.
  child_args.push_back(location.cli_path.string());
  child_args.insert(child_args.end(), args.begin(), args.end());
  platform::ProcessOptions options = node_options(node_path, std::move(child_args));
  options.env.emplace_back("CODEBUDDY_CONFIG_DIR", config_dir.string());

  // Set when this task goes away before the child ends: the runner then kills the child.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // Also runs on a normal return, where it has no effect because the child has already ended. The
  // flag is shared, since the job may outlive this coroutine's frame.
  ScopeExit mark_abandoned([abandoned] { abandoned->store(true); });
  const std::chrono::milliseconds limit = timings.run_limit;
  auto job = [options, limit, abandoned]() -> Result<ChildOutput> {
    return run_child_captured(kCliLabel, options, limit, ChildRunTimings{}, abandoned);
  };
  auto call = start_blocking_with<Result<ChildOutput>>(std::move(job));
  // The wait has no limit of its own; the runner enforces run_limit on the child.
  const std::optional<std::chrono::steady_clock::time_point> no_deadline;
  BlockingOutcome<Result<ChildOutput>> outcome = co_await call.wait(no_deadline);
  if (!outcome.value) {
    co_return Error(
        fmt::format("无法启动 WorkBuddy 官方 CLI：{}", outcome.failure.value_or("unknown failure")));
  }
  Result<ChildOutput>& ran = *outcome.value;
  if (!ran) {
    const std::string& message = ran.error().message();
    // A timeout is recognised by the runner's wording, so this text must change together with the
    // runner's message.
    if (message.starts_with(std::string(kCliLabel) + " timed out after")) {
      co_return Error("WorkBuddy CLI 操作超时，未确认配置结果");
    }
    co_return Error(fmt::format("无法启动 WorkBuddy 官方 CLI：{}", runner_detail(ran.error(), kCliLabel)));
  }
  if (!ran->status.success()) {
    std::string text = trimmed_text(ran->stderr_bytes);
    if (text.empty()) text = trimmed_text(ran->stdout_bytes);
    co_return Error(fmt::format("WorkBuddy CLI 执行失败：{}", sanitize_cli_output(text)));
  }
  // Successful output goes on to a parser and must be valid as it stands, unlike error text, which
  // is repaired for display.
  if (!is_valid_utf8(ran->stdout_bytes)) co_return Error("WorkBuddy CLI 返回了无效文本");
  co_return std::move(ran->stdout_bytes);
}

// Makes CLI text fit for a one-line message: each control character becomes a space, so a CR LF
// pair gives two. Exactly 512 bytes pass whole. With 511 bytes collected, a three-byte character
// would make 514, so the text ends there and the ellipsis is added on top of the limit.
std::string sanitize_cli_output(std::string_view text) {
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size());
  std::size_t offset = 0;
  while (offset < valid.size()) {
    std::uint32_t code_point = 0;
    std::size_t length = decode_utf8(valid, offset, code_point);
    // Steps over a byte that cannot be decoded; a length of zero would keep the loop from ending.
    if (length == 0) length = 1;
    std::string piece = (code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F))
                            ? std::string(" ")
                            : std::string(valid.substr(offset, length));
    // Cut at a character boundary: `out` holds only whole pieces.
    if (out.size() + piece.size() > kCliTextLimit) {
      out += "…";
      break;
    }
    out += piece;
    offset += length;
  }
  return out;
}

}  // namespace corvane::client
