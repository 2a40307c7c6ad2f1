#include "base/redaction.h"

#include <cstdint>

#include "base/utf8.h"
#include "redaction_rules.h"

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

std::string redact_support_file_line(std::string_view line) {
  const redaction::RuleScan scan(line);
  return finds_secret(scan, true) ? std::string(kRedactedLine) : mask_personal_data(scan, line);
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
  bool in_block = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (redaction::opens_pem_block(line)) {
      in_block = leaves_pem_block_open(line);
      out.emplace_back(kRedactedLine);
      continue;
    }
    if (in_block) {
      if (redaction::closes_pem_block(line)) {
        in_block = false;
        out.emplace_back(kRedactedLine);
        continue;
      }
      if (redaction::is_base64_line(line) || redaction::is_pem_header_line(line)) {
        out.emplace_back(kRedactedLine);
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
      for (std::size_t j = i; j > 0 && redaction::is_base64_line(lines[j - 1]); --j) {
        out[j - 1] = std::string(kRedactedLine);
      }
      out.emplace_back(kRedactedLine);
      continue;
    }
    out.push_back(redact_support_file_line(line));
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
