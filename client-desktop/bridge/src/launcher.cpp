/*
 * Turns one run of the bridge into a cvcli process that talks to the MCP client directly. Control
 * runs in a straight line: locate the descriptor, obtain a session, pick the executable, spawn it
 * and wait. Each step returns a Result, and the first error skips the remaining steps and is
 * printed in one place. Nothing is kept between calls; the session's endpoint and capability reach
 * cvcli only through the child's environment. Flag handling is separate and must come before the
 * launch, because its answer may go to standard output, which the launched cvcli then uses.
 */
#include "bridge/launcher.h"

#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app_context/app_context.h"
#include "base/program_flags.h"
#include "files/app_data_dir.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace corvane::bridge {
namespace {

namespace asio = boost::asio;

// What the shell reports for a child ended by a signal.
constexpr int kSignalExitBase = 128;

// Errors go to standard error because standard output carries cvcli's MCP messages.
void print_error_line(std::string_view text) {
  platform::write_standard_text(stderr, "corvane-link-mcp: " + std::string(text) + "\n");
}

bool is_existing_file(const std::filesystem::path& path) {
  auto metadata = platform::file_metadata(path);  // follows links
  return metadata && metadata->type == platform::FileType::regular;
}

// A configured path that fails the checks is an error and does not fall back to the managed
// binary, so a mistyped override cannot silently run another cvcli.
Result<std::filesystem::path> choose_cvcli() {
  if (const auto configured = platform::get_env(kCvcliPathVariable)) {
    if (!platform::is_absolute_path_text(*configured) ||
        !is_existing_file(platform::host_path(*configured))) {
      return Error("CORVANE_CVCLI_PATH must name an absolute cvcli binary");
    }
    return platform::host_path(*configured);
  }
  // The managed binary is looked up from the bridge's own location, so neither the working
  // directory nor PATH affects the choice.
  auto own = platform::current_executable_path();
  if (!own) return Error("Cannot resolve MCP launcher path: " + own.error().message());
  if (!own->has_parent_path()) return Error("Cannot resolve MCP launcher directory");
  std::filesystem::path managed = own->parent_path() / platform::program_file_name(kManagedCvcliStem);
  if (!is_existing_file(managed)) return Error("Managed cvcli binary is missing; reinstall Corvane Zuro");
  return managed;
}

Result<LaunchSession> run_session_request(const std::filesystem::path& descriptor_path,
                                          const SessionRequestTimings& timings) {
  asio::io_context runtime(1);
  std::optional<Result<LaunchSession>> session;
  // Named, so the coroutine's captures outlive the run.
  auto request = [&]() -> asio::awaitable<void> {
    session.emplace(co_await request_mcp_session(descriptor_path, timings));
  };
  asio::co_spawn(runtime, request(), asio::detached);
  // Blocks until the coroutine and its pending timers and pipe operations are done, which keeps
  // the references it captured valid.
  runtime.run();
  // An exception leaving the coroutine is dropped by the detached token; the empty optional is
  // what reveals it here.
  if (!session) return Error("Cannot initialize MCP launcher: the session request did not complete");
  return std::move(*session);
}

Result<int> run_bridge(const LauncherOptions& options) {
  CORVANE_TRY(const std::filesystem::path data_dir, resolve_app_data_dir());
  const std::filesystem::path descriptor_path = data_dir / kBrokerDescriptorFileName;
  // The session comes before the choice of cvcli, so a broker failure is the one reported when
  // both would fail.
  CORVANE_TRY(const LaunchSession session, run_session_request(descriptor_path, options.timings));
  CORVANE_TRY(const std::filesystem::path cvcli, choose_cvcli());

  platform::ProcessOptions child;
  child.program = cvcli;
  child.args = {"mcp", "serve"};
  child.env = {{"CVCLI_AUTH_PROVIDER", "link"},
               {"CVCLI_LINK_BROKER_ENDPOINT", session.endpoint},
               {"CVCLI_LINK_BROKER_CAPABILITY", session.capability},
               {"CVCLI_LINK_BROKER_DESCRIPTOR", descriptor_path.string()}};
  child.stdin_mode = platform::StdioMode::inherit;
  child.stdout_mode = platform::StdioMode::inherit;
  child.stderr_mode = platform::StdioMode::inherit;
  // The tool shares the AI tool's process group, as a child started without creation flags does.
  child.own_process_group = false;
  auto process = platform::spawn_process(child);
  if (!process) return Error("Cannot start managed cvcli: " + process.error().message());
  // The bridge stays alive as cvcli's parent, since the MCP client watches the bridge's process
  // and exit code.
  auto status = process->wait();
  if (!status) return Error("Cannot start managed cvcli: " + status.error().message());
  if (status->code) return *status->code;
  // Without an exit code the signal number is added to the base: signal 15 gives 143, and no known
  // signal gives 128.
  return kSignalExitBase + status->signal.value_or(0);
}

}  // namespace

int launcher_main(const LauncherOptions& options) {
  auto code = run_bridge(options);
  if (!code) {
    print_error_line(code.error().message());
    return 1;
  }
  return *code;
}

std::string launcher_usage() {
  return "Usage: corvane-link-mcp.exe\n"
         "\n"
         "The MCP server command of Corvane Zuro for AI tools: it asks the running desktop client for a\n"
         "session and runs cvcli's MCP server signed in through it, on this program's standard input and\n"
         "output. It takes no arguments.\n"
         "\n"
         "  -h, --help     show this help\n"
         "  -V, --version  show the version\n";
}

std::optional<int> answer_command_line(const std::vector<std::string>& args) {
  // Drops the program's path; an empty list is handled apart because subspan(1) on it would be
  // undefined.
  const auto words = args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  auto reply = reply_to_program_flags(words, {}, launcher_usage(),
                                      "corvane-link-mcp " + std::string(client::kAppVersion) + "\n");
  if (!reply) return std::nullopt;
  platform::write_standard_text(reply->to_standard_error ? stderr : stdout, reply->text);
  return reply->exit_code;
}

}  // namespace corvane::bridge
