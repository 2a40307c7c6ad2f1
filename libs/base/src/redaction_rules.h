// The table of redaction rules (redaction_rules.cpp) as the appliers in redaction.cpp see it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/redaction.h"

namespace corvane::redaction {

// A rule looks for its pattern (an RE2 expression over bytes) and, when it has a check, keeps
// only the matches that pass the check; a rule without a pattern looks with `finds` alone.
struct Rule {
  std::string_view name;
  RedactionRuleKind kind;
  std::string_view pattern;
  // Given each match (its first group when the pattern has one) and the whole text.
  bool (*check)(std::string_view match, std::string_view text) = nullptr;
  bool (*finds)(std::string_view text) = nullptr;
  // Personal-data rules: what the pattern matches is replaced by the placeholder; a rule
  // without a pattern masks with `masks`.
  std::string (*masks)(std::string_view text) = nullptr;
  std::string_view placeholder = {};
};

std::span<const Rule> rules();

// What the rules find in one text. The patterns of all rules are run together in one pass;
// the checks of a rule run only when it is asked about and its pattern matched.
class RuleScan {
 public:
  explicit RuleScan(std::string_view text) : text_(text) {}
  bool finds(std::size_t rule_index) const;
  // Personal-data rules: the text with what the rule finds replaced.
  std::string masked(std::size_t rule_index) const;

 private:
  // Whether the rule's pattern matches somewhere; the one pass runs on the first question.
  bool pattern_matches(std::size_t rule_index) const;

  std::string_view text_;
  mutable std::vector<bool> matched_;  // by rule index; all true when the one pass failed
};

// PEM armour: "-----BEGIN …" and "-----END …" in any letter case.
bool opens_pem_block(std::string_view line);
bool closes_pem_block(std::string_view line);
// The line without the framing a text, a log or a JSON document gives it: surrounding blanks,
// a trailing comma and surrounding double quotes.
std::string_view unframed(std::string_view line);
// What can stand inside a PEM block, also framed as a JSON string of an array
// ("    \"MIIE…\","): base64 text, an encapsulated header ("Proc-Type: 4,ENCRYPTED"), nothing.
bool is_base64_line(std::string_view line);
bool is_pem_header_line(std::string_view line);
bool is_blank_line(std::string_view line);

}  // namespace corvane::redaction
