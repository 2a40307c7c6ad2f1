/*
 * Prints either the configuration file's path or the loaded configuration, both without
 * suspending.
 */
#include "commands/config_command.h"

#include "cli_core/config.h"
#include "cli_core/machine_records.h"
#include "standard_streams.h"

namespace corvane::cvcli {
namespace {

CliStatus show_config() {
  CVCLI_TRY(const Config config, Config::load());
  write_stream(stdout, serialize_config(config) + "\n");
  return {};
}

CliStatus print_config_path() {
  CVCLI_TRY(const auto path, config_file_path());
  write_stream(stdout, path.string() + "\n");
  return {};
}

}  // namespace

CommandTask run_config_command(ConfigCommand command) {
  // Handled before any `Config::load`, so the path can be printed even when loading the
  // configuration would fail.
  if (std::holds_alternative<ConfigCommand::Path>(command.value)) co_return print_config_path();
  co_return show_config();
}

}  // namespace corvane::cvcli
