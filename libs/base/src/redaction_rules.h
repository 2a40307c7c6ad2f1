// The table of redaction rules (redaction_rules.cpp) as the appliers in redaction.cpp see it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/redaction.h"

namespace corvane::redaction {

// Where one secret stands in a text, in bytes: the value [begin, end) and, from `label` on, the
// name that announced it ("password=", "Authorization: "), so that a name that only announced a
// replaced value is not taken for a secret of its own.
struct SecretSpan {
  std::size_t label = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// One match of a rule's pattern: all of it, and its first group (no data when it has none).
struct RuleMatch {
  std::string_view whole;
  std::string_view group;
};

// A rule looks for its pattern (an RE2 expression over bytes) and, when it has a check, keeps
// only the matches that pass the check; a rule without a pattern looks with `finds` alone.
struct Rule {
  std::string_view name;
  RedactionRuleKind kind;
  std::string_view pattern;
  // Given each match (its first group when the pattern has one) and the whole text.
  bool (*check)(std::string_view match, std::string_view text) = nullptr;
  bool (*finds)(std::string_view text) = nullptr;
  // Personal-data rules: what the pattern matches is replaced by the placeholder; a rule with
  // `masks` masks with it (its pattern, when it has one, only picks the texts to look at).
  std::string (*masks)(std::string_view text) = nullptr;
  std::string_view placeholder = {};
  // Secret values: where the secret of a match that passed the check stands; false when its end
  // cannot be told (the text then goes as a whole). A rule without `locate` (or, without a
  // pattern, without `spans`) never tells.
  bool (*locate)(const RuleMatch& match, std::string_view text, SecretSpan& span) = nullptr;
  void (*spans)(std::string_view text, std::vector<SecretSpan>& out) = nullptr;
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
  // Secret values: appends where each secret the rule finds stands; false when the rule finds
  // one whose extent it cannot tell.
  bool locate(std::size_t rule_index, std::vector<SecretSpan>& out) const;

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
