#include "run_cli.h"

#include <exception>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/parse_cli.h"
#include "commands/dispatch.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

// What ends the process when a task throws: the terminate-handler status of every program.
constexpr int kTaskFailedStatus = 101;

}  // namespace

void end_with_error(const CliError& error) {
  std::fflush(stdout);
  print_cli_error(error, stderr);
  exit_process(exit_code_for(error.code()));
}

boost::asio::awaitable<void> run_cli(std::vector<std::string> args) {
  Cli cli = parse_cli(args);
  CliStatus status = co_await dispatch_command(std::move(cli.command));
  if (!status) end_with_error(status.error());
}

int run_process(std::vector<std::string> args) {
  std::optional<boost::asio::thread_pool> runtime;
  try {
    runtime.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    write_stream(stderr, std::string("Failed building the Runtime: ") + e.what() + "\n");
    exit_process(1);
  }
  auto done = boost::asio::co_spawn(*runtime, run_cli(std::move(args)), boost::asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    write_stream(stderr, std::string("cvcli task failed: ") + e.what() + "\n");
    exit_process(kTaskFailedStatus);
  }
  runtime->join();
  std::fflush(stdout);
  return 0;
}

}  // namespace corvane::cvcli
