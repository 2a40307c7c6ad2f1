// Text rules shared by the diagnosis report, the failure history and the support archive: the
// redaction that keeps secrets and personal data out of everything the support bundle carries
// (the rules of base/redaction.h), the size cap
// with its truncation marker, the whitespace compaction of report texts, and the selection of
// the tunnel program's log files.
//
// Lines: a text is cut at each line feed; a carriage return right before a line feed belongs to
// the line end; a final line end adds no empty line; an empty text has no lines.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/redaction.h"

namespace corvane::client {

inline constexpr std::string_view kSupportRedactedLine = kRedactedLine;
inline constexpr std::string_view kDiagnosticTruncationMarker =
    "\r\n[TRUNCATED: diagnostic snapshot exceeded size limit]\r\n";
inline constexpr std::size_t kCompactTextMaxChars = 500;

// The line with its secret values replaced by kRedactedValue, or kSupportRedactedLine when a
// secret cannot be told apart from the line; personal data masked (base/redaction.h).
std::string redact_support_line(std::string_view line);

// The lines of a text (rule above).
std::vector<std::string_view> split_support_lines(std::string_view text);

// Every line redacted, every line of a PEM block (from its BEGIN line to its END line) replaced,
// joined with CR LF, no line end after the last line.
std::string redact_support_text(std::string_view text);

// A JSON text as the diagnosis report writes it (one value per line) redacted line by line as
// redact_support_text does, and still JSON: a line that goes as a whole keeps its indentation,
// its key (unless the key itself is refused) and its trailing comma, and its value becomes the
// string kSupportRedactedLine (an object or array that the line opens stays open). Joined with
// CR LF, no line end after the last line.
std::string redact_support_json(std::string_view pretty_json);

// At most `limit` bytes: an over-long text keeps the longest prefix that ends on a character
// boundary and, when the limit leaves room for it (56 bytes), ends with the truncation marker.
std::string cap_diagnostic_text(std::string_view text, std::size_t limit);

// White space runs become one space, none at either end, at most 500 characters. Bytes that are
// not valid UTF-8 become U+FFFD.
std::string normalize_diagnostic_text(std::string_view text);

// True for the tunnel program's log names: "ziti-tunneler" ... ".log", case-sensitive.
bool is_tunneler_log_name(std::string_view name);
// True for a regular file (links and folders excluded, metadata read without following links)
// with such a name; an entry whose metadata cannot be read does not qualify.
bool is_tunneler_log_entry(const std::filesystem::path& path);

}  // namespace corvane::client
