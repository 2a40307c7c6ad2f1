/*
 * Prepares text for support reports: it redacts lines, caps long text, flattens whitespace and
 * recognises tunneler logs. Each redaction here ends in redact_support_file_lines, which receives
 * the lines as a list, so longer text is split, redacted and then joined with CRLF. JSON takes one
 * more step, because a bare marker line would break its syntax. The functions share no state.
 */
#include "diagnostics/support_text.h"

#include <cstdint>
#include <span>

#include "base/redaction.h"
#include "base/utf8.h"
#include "platform/file_system.h"

namespace corvane::client {
namespace {

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view prefix_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The size check above makes text[end] a valid read: it is the first byte left out. With a
  // two-byte character at offset 4 and a limit of 5, end steps back to 4 and the whole character
  // is dropped.
  std::size_t end = limit;
  // Continuation bytes (10xxxxxx) cannot start a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// The length of the JSON string at the start of `text`, its quotes included; 0 when there is none.
std::size_t json_string_length(std::string_view text) {
  if (!text.starts_with('"')) return 0;
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (text[at] == '\\') {
      // Steps over the escaped character so that an escaped quote does not end the string: "a\"b"
      // has length 6.
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return 0;
}

// What stands for a report line that goes as a whole: the line's JSON frame around the marker.
std::string framed_redacted_json_line(std::string_view line) {
  const std::string marker = "\"" + std::string(kSupportRedactedLine) + "\"";
  std::size_t indent = 0;
  while (indent < line.size() && line[indent] == ' ') ++indent;
  std::string_view rest = line.substr(indent);
  // The comma is not part of the value, so it is set aside here and put back last; losing it would
  // leave two members unseparated.
  const bool comma = rest.ends_with(',');
  if (comma) rest.remove_suffix(1);
  std::string out(line.substr(0, indent));
  const std::size_t key_length = json_string_length(rest);
  if (key_length > 0 && rest.substr(key_length).starts_with(": ")) {
    const std::string_view key = rest.substr(0, key_length);
    // The key stays only if redaction leaves it unchanged on its own. Then a line such as "k":
    // "v", keeps its indent, key and comma, and just the value becomes the quoted marker.
    out += redact_support_line(key) == key ? std::string(key) : marker;
    out += ": ";
    rest.remove_prefix(key_length + 2);
  }
  // An object or array opened here closes on a later line, which is redacted on its own.
  out += rest == "{" || rest == "[" ? std::string(rest) : marker;
  if (comma) out += ',';
  return out;
}

}  // namespace

std::string redact_support_line(std::string_view line) {
  return std::move(redact_support_file_lines(std::span(&line, 1)).front());
}

// The views point into `text`, which must outlive them. Empty text gives no lines, and a final
// line feed adds no empty one: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> split_support_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = feed + 1;
  }
  return lines;
}

std::string redact_support_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (const std::string& line : redact_support_file_lines(split_support_lines(text))) {
    if (!first) out += "\r\n";
    first = false;
    out += line;
  }
  return out;
}

std::string redact_support_json(std::string_view pretty_json) {
  const std::vector<std::string_view> lines = split_support_lines(pretty_json);
  std::vector<std::string> redacted = redact_support_file_lines(lines);
  std::string out;
  out.reserve(pretty_json.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    // Matching by index needs exactly one redacted line for each input line, in the same order.
    out += redacted[i] == kSupportRedactedLine ? framed_redacted_json_line(lines[i]) : redacted[i];
  }
  return out;
}

std::string cap_diagnostic_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // With no room for the marker the text is just cut; otherwise the marker's size is taken off
  // first, so the result stays within `limit` bytes.
  if (limit < kDiagnosticTruncationMarker.size()) return std::string(prefix_at_boundary(text, limit));
  std::string out(prefix_at_boundary(text, limit - kDiagnosticTruncationMarker.size()));
  out += kDiagnosticTruncationMarker;
  return out;
}

std::string normalize_diagnostic_text(std::string_view raw) {
  const std::string text = to_valid_utf8(raw);
  std::string out;
  std::size_t produced = 0;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && produced < kCompactTextMaxChars;) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, i, code_point);
    if (is_unicode_whitespace(code_point)) {
      // A space is only noted here and written before the next visible character, so leading and
      // trailing whitespace vanish and a run becomes one space.
      pending_space = produced > 0;
    } else {
      if (pending_space) {
        out.push_back(' ');
        ++produced;
        pending_space = false;
        if (produced >= kCompactTextMaxChars) {
          out.pop_back();  // a space as the last character is not produced
          break;
        }
      }
      out.append(text, i, length);
      ++produced;
    }
    i += length;
  }
  return out;
}

bool is_tunneler_log_name(std::string_view name) {
  constexpr std::string_view kPrefix = "ziti-tunneler";
  constexpr std::string_view kSuffix = ".log";
  // The length check keeps prefix and suffix from overlapping; the shortest match is
  // "ziti-tunneler.log".
  return name.size() >= kPrefix.size() + kSuffix.size() && name.substr(0, kPrefix.size()) == kPrefix &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool is_tunneler_log_entry(const std::filesystem::path& path) {
  auto metadata = platform::link_metadata(path);
  // Links are refused by their own type, before the name is looked at.
  if (!metadata || metadata->type == platform::FileType::directory ||
      metadata->type == platform::FileType::symlink) {
    return false;
  }
  const std::string name = path.filename().string();
  return is_valid_utf8(name) && is_tunneler_log_name(name);
}

}  // namespace corvane::client
