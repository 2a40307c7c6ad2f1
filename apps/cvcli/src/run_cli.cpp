#include "run_cli.h"

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/parse_cli.h"
#include "commands/dispatch.h"
#include "growing_runtime.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

// What ends the process when a task throws: the terminate-handler status of every program.
constexpr int kTaskFailedStatus = 101;

// Waits for the command's task; a task that throws ends the process.
void finish(std::future<void>& done) {
  try {
    done.get();
  } catch (const std::exception& e) {
    write_stream(stderr, std::string("cvcli task failed: ") + e.what() + "\n");
    exit_process(kTaskFailedStatus);
  }
}

}  // namespace

void end_with_error(const CliError& error) {
  std::fflush(stdout);
  print_cli_error(error, stderr);
  exit_process(exit_code_for(error.code()));
}

bool needs_runtime_threads(const Commands& command) {
  return !std::holds_alternative<Commands::Config>(command.value) &&
         !std::holds_alternative<Commands::Capabilities>(command.value);
}

boost::asio::awaitable<void> run_command(Commands command) {
  CliStatus status = co_await dispatch_command(std::move(command));
  if (!status) end_with_error(status.error());
}

int run_process(std::vector<std::string> args) {
  // Help, version and argument errors end here, before any thread exists.
  Cli cli = parse_cli(args);
  if (!needs_runtime_threads(cli.command)) {
    boost::asio::io_context context(1);
    auto done = boost::asio::co_spawn(context, run_command(std::move(cli.command)), boost::asio::use_future);
    context.run();
    finish(done);
    std::fflush(stdout);
    return 0;
  }
  // Up to one worker per processor, started as the work needs them.
  std::optional<GrowingRuntime> runtime;
  try {
    runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    write_stream(stderr, std::string("Failed building the Runtime: ") + e.what() + "\n");
    exit_process(1);
  }
  auto done = boost::asio::co_spawn(runtime->get_executor(), run_command(std::move(cli.command)),
                                    boost::asio::use_future);
  finish(done);
  runtime->join();
  std::fflush(stdout);
  return 0;
}

}  // namespace corvane::cvcli
