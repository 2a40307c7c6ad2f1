#pragma once

#include "commands/command_task.h"

namespace corvane::cvcli {

// mcp serve: builds the tool table and serves it over standard input and output until the agent
// closes the connection; loads no configuration before serving.
CommandTask run_mcp_serve();

// The failure of the MCP layer as cvcli reports it.
CliError mcp_serve_error(std::string_view error_text);

}  // namespace corvane::cvcli
