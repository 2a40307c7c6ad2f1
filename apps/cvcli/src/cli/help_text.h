// Help pages, usage lines and argument names as the parser prints them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/arg_parser.h"

namespace corvane::cvcli {

// "--format <FORMAT>", "--json", "<FILE_PATH>".
std::string arg_display(const ArgSpec& arg);

// "cvcli ocr run [OPTIONS] <FILE_PATH>", "cvcli <COMMAND>".
std::string usage_line(const CommandSpec& root, std::string_view program_name,
                       const std::vector<std::string>& path);

}  // namespace corvane::cvcli
