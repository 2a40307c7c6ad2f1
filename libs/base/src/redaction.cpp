#include "base/redaction.h"

#include <cstdint>
#include <optional>

#include "base/utf8.h"
#include "redaction_rules.h"
#include "redaction_values.h"

namespace corvane {
namespace {

using redaction::rules;

bool finds_secret(const redaction::RuleScan& scan, bool names_count) {
  for (std::size_t i = 0; i < rules().size(); ++i) {
    const RedactionRuleKind kind = rules()[i].kind;
    if (kind == RedactionRuleKind::personal_data) continue;
    if (kind == RedactionRuleKind::secret_name && !names_count) continue;
    if (scan.finds(i)) return true;
  }
  return false;
}

// Each personal-data rule in table order, each on the previous one's result.
std::string mask_personal_data(const redaction::RuleScan& scan, std::string_view text) {
  std::string out;
  bool changed = false;
  for (std::size_t i = 0; i < rules().size(); ++i) {
    if (rules()[i].kind != RedactionRuleKind::personal_data) continue;
    out = changed ? redaction::RuleScan(out).masked(i) : scan.masked(i);
    changed = changed || out != text;
  }
  return changed ? out : std::string(text);
}

// Whether the line opens a PEM block that it does not also close ("-----BEGIN …" with no
// "-----END" after it, as in a key written out on one line).
bool leaves_pem_block_open(std::string_view line) {
  const std::string lower = ascii_lowercase(line);
  const std::size_t begin = lower.find("-----begin");
  if (begin == std::string::npos) return false;
  const std::size_t end = lower.rfind("-----end");
  return end == std::string::npos || end < begin;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Characters a prefix's shape leaves out: digits (the times of a log's lines differ), blanks
// (their widths too) and quotes (JSON framing).
bool ignored_in_shape(char c) {
  return (c >= '0' && c <= '9') || is_blank(c) || c == '"' || c == '\'';
}

// The shape of what stands before a line's payload (a log line's time, level and target, an
// indent, a JSON string's quote): its characters without those above. The lines one log writer
// wrote with the same target have one shape.
std::string prefix_shape(std::string_view prefix) {
  std::string shape;
  for (const char c : prefix) {
    if (!ignored_in_shape(c)) shape.push_back(c);
  }
  return shape;
}

// The line after a prefix of the given shape and the blanks that follow it; nothing when the
// line does not start with such a prefix. The empty shape takes only leading blanks.
std::optional<std::string_view> after_prefix(std::string_view line, std::string_view shape) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < shape.size(); ++i) {
    if (i == line.size()) return std::nullopt;
    if (ignored_in_shape(line[i])) continue;
    if (line[i] != shape[k]) return std::nullopt;
    ++k;
  }
  while (i < line.size() && is_blank(line[i])) ++i;
  return line.substr(i);
}

// The shape of the text before an armour line's "-----" (BEGIN or END).
std::string armour_prefix_shape(std::string_view line, std::string_view lower_marker) {
  return prefix_shape(line.substr(0, ascii_lowercase(line).find(lower_marker)));
}

// Shorter base64 runs inside a block of prefixed lines, where a line's last word can be any word
// of the alphabet: only the block's last body line is short, and it ends in padding or stands
// right before the END line.
constexpr std::size_t kPrefixedBodyMinBytes = 16;

// Whether the payload of a line inside a PEM block (after the block's prefix) belongs to the
// block: base64 text or an encapsulated header; with a prefix, short base64 only as described
// above.
bool is_block_body(std::string_view payload, bool prefixed, bool before_end) {
  // What a JSON string around a prefixed line leaves: its quotes and the comma after it.
  while (!payload.empty() && (payload.front() == '"' || is_blank(payload.front()))) payload.remove_prefix(1);
  while (!payload.empty() && (payload.back() == '"' || payload.back() == ',' || is_blank(payload.back()))) {
    payload.remove_suffix(1);
  }
  if (redaction::is_pem_header_line(payload)) return true;
  if (!redaction::is_base64_line(payload)) return false;
  return !prefixed || before_end || payload.size() >= kPrefixedBodyMinBytes || payload.back() == '=';
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// A token wrapped onto the next lines: a piece of 16 or more bytes, or one that ends at a ".",
// may go on in the next line.
constexpr std::size_t kWrappedPieceMinBytes = 16;
constexpr std::size_t kWrappedTokenMinBytes = 8;

bool may_continue(std::string_view piece) {
  return !piece.empty() && (piece.back() == '.' || piece.size() >= kWrappedPieceMinBytes);
}

// Whether a short word reads like a piece of base64url rather than a word of a message: it holds
// a digit, "-", "_" or ".", or an upper-case letter after its first letter. Words ("connected",
// "Ready") do not; a random piece of a few characters almost always does.
bool reads_as_token_piece(std::string_view piece) {
  if (piece.size() >= kWrappedPieceMinBytes) return true;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    if ((c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || (i > 0 && c >= 'A' && c <= 'Z'))
      return true;
  }
  return false;
}

// The line without trailing blanks and the closing framing of a JSON string ("\",").
std::string_view without_closing_frame(std::string_view line) {
  while (!line.empty() &&
         (is_blank(line.back()) || line.back() == ',' || line.back() == '"' || line.back() == '\'')) {
    line.remove_suffix(1);
  }
  return line;
}

// The run of token characters (base64url and ".") that ends the line, before its closing frame.
std::string_view trailing_token(std::string_view line) {
  line = without_closing_frame(line);
  std::size_t start = line.size();
  while (start > 0 && is_token_char(line[start - 1])) --start;
  return line.substr(start);
}

// The piece of a wrapped token that a line holds: its last word (after the last blank, without
// quotes) when that is nothing but token characters and "=" padding and reads as a token's
// piece, and what stands before it is a prefix of the line that opened the token (a log's own
// prefix, or nothing).
std::optional<std::string_view> wrapped_piece(std::string_view line, std::string_view opener_shape) {
  line = without_closing_frame(line);
  std::size_t start = line.size();
  while (start > 0 && !is_blank(line[start - 1])) --start;
  std::string_view piece = line.substr(start);
  while (!piece.empty() && (piece.front() == '"' || piece.front() == '\'')) piece.remove_prefix(1);
  std::string_view padded = piece;
  while (!padded.empty() && padded.back() == '=') padded.remove_suffix(1);
  if (padded.empty()) return std::nullopt;
  for (const char c : padded) {
    if (!is_token_char(c)) return std::nullopt;
  }
  if (!reads_as_token_piece(padded)) return std::nullopt;
  if (!opener_shape.starts_with(prefix_shape(line.substr(0, start)))) return std::nullopt;
  return piece;
}

// Whether a line whose found secrets (and the names that announced them) were taken out, each
// replaced by a blank, still holds a name or a value. The rules without a pattern are not asked
// again: they look for runs between separators, found every run of theirs already, and a blank
// joins no runs.
bool finds_left_over(const redaction::RuleScan& scan) {
  for (std::size_t i = 0; i < rules().size(); ++i) {
    if (rules()[i].kind == RedactionRuleKind::personal_data || rules()[i].pattern.empty()) continue;
    if (scan.finds(i)) return true;
  }
  return false;
}

// One line of a support file as the rules leave it, and whether what went (the whole line, or a
// replaced secret) ran to the line's end (before its closing frame), where a token may go on in
// the next line.
struct SupportLine {
  std::string text;
  bool secret_at_end = false;
};

// A line without secrets keeps its bytes (personal data masked). In a line with secrets each
// secret value is replaced by kRedactedValue where every rule that found one can tell where it
// stands; the line goes as a whole when a rule cannot tell (a PEM armour line, a name with no
// value), and also when, with each found secret and the name that announced it taken out,
// anything that the rules count as a secret is left (a name that announced nothing the rules
// found, as in "capability cvlink_…").
SupportLine redact_support_file_line(std::string_view line) {
  const redaction::RuleScan scan(line);
  if (!finds_secret(scan, true)) return {mask_personal_data(scan, line)};
  const SupportLine whole{std::string(kRedactedLine), true};
  std::vector<redaction::SecretSpan> spans;
  for (std::size_t i = 0; i < rules().size(); ++i) {
    if (rules()[i].kind != RedactionRuleKind::secret_value) continue;
    if (!scan.locate(i, spans)) return whole;
  }
  if (spans.empty()) return whole;
  redaction::Ranges values;
  redaction::Ranges announced;
  for (const redaction::SecretSpan& span : spans) {
    values.emplace_back(span.begin, span.end);
    announced.emplace_back(std::min(span.label, span.begin), span.end);
  }
  values = redaction::joined_ranges(std::move(values));
  if (finds_left_over(redaction::RuleScan(
          redaction::replaced_ranges(line, redaction::joined_ranges(std::move(announced)), " "))))
    return whole;
  const std::size_t frame_end = without_closing_frame(line).size();
  const std::string kept = redaction::replaced_ranges(line, values, kRedactedValue);
  return {mask_personal_data(redaction::RuleScan(kept), kept), values.back().second >= frame_end};
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::vector<RedactionRuleInfo> redaction_rules() {
  std::vector<RedactionRuleInfo> out;
  for (const auto& rule : rules()) out.push_back({rule.name, rule.kind});
  return out;
}

bool redaction_rule_finds(std::string_view rule_name, std::string_view text) {
  for (std::size_t i = 0; i < rules().size(); ++i) {
    if (rules()[i].name == rule_name) return redaction::RuleScan(text).finds(i);
  }
  return false;
}

bool holds_secret(std::string_view text) {
  return finds_secret(redaction::RuleScan(text), true);
}

bool holds_secret_value(std::string_view text) {
  return finds_secret(redaction::RuleScan(text), false);
}

std::string mask_personal_data(std::string_view text) {
  return mask_personal_data(redaction::RuleScan(text), text);
}

std::string redact_sensitive_line(std::string_view line) {
  return holds_secret(line) ? std::string(kRedactedLine) : std::string(line);
}

std::vector<std::string> redact_support_file_lines(std::span<const std::string_view> lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  const std::string redacted(kRedactedLine);
  // An open PEM block and the shape of its lines' prefix.
  bool in_block = false;
  std::string block_shape;
  // A token that a redacted line left open at its end, and the shape of that line.
  bool token_open = false;
  std::string token_shape;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool before_end = i + 1 < lines.size() && redaction::closes_pem_block(lines[i + 1]);
    if (redaction::opens_pem_block(line)) {
      in_block = leaves_pem_block_open(line);
      block_shape = armour_prefix_shape(line, "-----begin");
      token_open = false;
      out.push_back(redacted);
      continue;
    }
    if (in_block) {
      if (redaction::closes_pem_block(line)) {
        in_block = false;
        out.push_back(redacted);
        continue;
      }
      const auto payload = after_prefix(line, block_shape);
      if (payload && is_block_body(*payload, !block_shape.empty(), before_end)) {
        out.push_back(redacted);
        continue;
      }
      if (redaction::is_blank_line(line)) {  // holds nothing; the block goes on after it
        out.emplace_back(line);
        continue;
      }
      in_block = false;  // the block was cut short: what follows is not part of it
    } else if (redaction::closes_pem_block(line)) {
      // The end of a block whose start is not in the text (a log cut inside the block): the
      // base64 lines right above it belong to it.
      const std::string shape = armour_prefix_shape(line, "-----end");
      for (std::size_t j = i; j > 0; --j) {
        const auto payload = after_prefix(lines[j - 1], shape);
        if (!payload || redaction::is_pem_header_line(*payload) ||
            !is_block_body(*payload, !shape.empty(), j == i)) {
          break;
        }
        out[j - 1] = redacted;
      }
      token_open = false;
      out.push_back(redacted);
      continue;
    }
    if (token_open) {
      // A token wrapped over lines (a web token cut at its dots or at a column): the lines that
      // go on with it go with the line that began it.
      if (const auto piece = wrapped_piece(line, token_shape)) {
        token_open = may_continue(*piece);
        out.push_back(redacted);
        continue;
      }
      token_open = false;
    }
    SupportLine redacted = redact_support_file_line(line);
    out.push_back(std::move(redacted.text));
    if (redacted.secret_at_end) {
      const std::string_view token = trailing_token(line);
      token_open = token.size() >= kWrappedTokenMinBytes && may_continue(token);
      if (token_open) token_shape = prefix_shape(line);
    }
  }
  return out;
}

std::string sanitize_control_characters(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode_utf8(text, i, code_point);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (code_point <= 0x1f || (code_point >= 0x7f && code_point <= 0x9f)) {
      clean += ' ';
    } else {
      clean.append(text.substr(i, length));
    }
    i += length;
  }
  return clean;
}

std::string redact_panic_payload(std::string_view payload) {
  const std::string clean = sanitize_control_characters(payload);
  if (holds_secret(clean)) return std::string(kRedactedPanicPayload);
  return truncate_chars(clean, kPanicPayloadMaxChars);
}

}  // namespace corvane
