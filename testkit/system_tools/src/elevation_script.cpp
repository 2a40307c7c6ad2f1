/*
 * Pulls the program, its arguments and the wait limit out of a PowerShell script by searching for
 * fixed markers, not by parsing the language. parse_elevation_script finds each flag and hands the
 * position after it to read_single_quoted, which relies on quote_length to recognise plain and
 * typographic quotes.
 */
#include "elevation_script.h"

namespace corvane::testkit {
namespace {

// The length of the quote character at `pos`, or 0.
std::size_t quote_length(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '\'') return 1;
  // The typographic quotes take three bytes in UTF-8, E2 80 98 to E2 80 9B, so callers advance by
  // the returned length and not by one.
  if (pos + 2 < text.size() && static_cast<unsigned char>(text[pos]) == 0xE2 &&
      static_cast<unsigned char>(text[pos + 1]) == 0x80 &&
      static_cast<unsigned char>(text[pos + 2]) >= 0x98 &&
      static_cast<unsigned char>(text[pos + 2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

}  // namespace

std::optional<std::string> read_single_quoted(std::string_view text, std::size_t& pos) {
  std::size_t q = quote_length(text, pos);
  if (q == 0) return std::nullopt;
  pos += q;
  std::string out;
  while (pos < text.size()) {
    q = quote_length(text, pos);
    if (q == 0) {
      out.push_back(text[pos++]);
      continue;
    }
    // Two quotes in a row are one literal quote, and the first of them is kept: 'it''s' reads as
    // it's. A single quote ends the literal and leaves `pos` just after it.
    const std::size_t next = quote_length(text, pos + q);
    if (next != 0) {
      out.append(text.substr(pos, q));
      pos += q + next;
      continue;
    }
    pos += q;
    return out;
  }
  return std::nullopt;
}

std::optional<ElevationRequest> parse_elevation_script(std::string_view script) {
  ElevationRequest request;
  auto literal_after = [&](std::string_view flag) -> std::optional<std::string> {
    auto at = script.find(flag);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t pos = at + flag.size();
    return read_single_quoted(script, pos);
  };
  auto file = literal_after("-FilePath ");
  auto args = literal_after("-ArgumentList ");
  // Both literals are required, and each must open directly after its flag and one space. The wait
  // is optional and keeps its default of 180000 ms when the script has no WaitForExit.
  if (!file || !args) return std::nullopt;
  request.file_path = *file;
  request.argument_list = *args;
  constexpr std::string_view kWait = "WaitForExit(";
  if (auto at = script.find(kWait); at != std::string_view::npos) {
    long long ms = 0;
    for (std::size_t i = at + kWait.size(); i < script.size() && script[i] >= '0' && script[i] <= '9'; ++i) {
      ms = ms * 10 + (script[i] - '0');
    }
    request.wait = std::chrono::milliseconds(ms);
  }
  return request;
}

}  // namespace corvane::testkit
