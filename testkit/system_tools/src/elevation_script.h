// How the fake PowerShell reads an elevation script: the single-quoted `-FilePath` and
// `-ArgumentList` literals and the first `WaitForExit(<ms>)` limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::testkit {

struct ElevationRequest {
  std::string file_path;
  std::string argument_list;
  std::chrono::milliseconds wait{180000};
};

// Reads a PowerShell single-quoted literal that starts at `text[pos]` (the opening quote): a
// doubled quote character stands for one; U+0027 and U+2018 to U+201B are all quotes.
std::optional<std::string> read_single_quoted(std::string_view text, std::size_t& pos);

std::optional<ElevationRequest> parse_elevation_script(std::string_view script);

}  // namespace corvane::testkit
