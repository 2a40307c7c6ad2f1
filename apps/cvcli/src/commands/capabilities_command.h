#pragma once

#include "base/json.h"
#include "commands/command_task.h"

namespace corvane::cvcli {

// The capability listing: schema_version 2, cli_version "0.5.7" and the four implemented rows
// (auth, doctor, ocr, asr), followed by mcp (preview), knowledge and redact (planned) when
// `include_planned`. Also the answer of the MCP server's capabilities tool.
Json build_capabilities_document(bool include_planned);

// capabilities: the capability listing (text, or JSON with `json`; planned rows with `all`).
CommandTask run_capabilities_command(bool json, bool all);

}  // namespace corvane::cvcli
