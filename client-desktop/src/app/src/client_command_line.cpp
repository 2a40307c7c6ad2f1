/*
 * Decides whether the command line alone settles the launch: a reply to the program flags is
 * written out and its exit code returned, while an empty result tells the caller to go on.
 */
#include "app/client_command_line.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "app_context/app_context.h"
#include "base/program_flags.h"
#include "platform/process.h"

namespace corvane::client {

std::string client_usage() {
  return "Usage: corvane_vpn_client.exe [--console] [corvane-link://...]\n"
         "\n"
         "Starts Corvane Zuro, or shows the one that runs and hands it the link.\n"
         "\n"
         "  --console      write the client's diagnostics to the console it was started from\n"
         "  -h, --help     show this help\n"
         "  -V, --version  show the version\n";
}

std::optional<int> answer_client_command_line(const std::vector<std::string>& args) {
  constexpr std::array<std::string_view, 1> kFlags = {kConsoleFlag};
  // The first element is by convention the program's name and is left out. The empty case is
  // handled apart because subspan(1) on an empty span is undefined.
  const auto words = args.empty() ? std::span<const std::string>() : std::span(args).subspan(1);
  auto reply = reply_to_program_flags(words, kFlags, client_usage(),
                                      "corvane_vpn_client " + std::string(kAppVersion) + "\n");
  // A person asked at a console, or asked for the console: the client's streams go there.
  if (reply || std::find(words.begin(), words.end(), kConsoleFlag) != words.end()) {
    (void)platform::attach_standard_streams_to_parent_console();
  }
  // With the console flag and no reply, the streams have been sent to the console and the launch
  // continues; a failed attach is ignored.
  if (!reply) return std::nullopt;
  platform::write_standard_text(reply->to_standard_error ? stderr : stdout, reply->text);
  return reply->exit_code;
}

}  // namespace corvane::client
