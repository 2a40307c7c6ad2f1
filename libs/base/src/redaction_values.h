// Where a secret's value stands in a text, so that a support file can replace the value and keep
// the rest of its line (the locate functions of the rule table, redaction_rules.cpp).
//
// A value is replaced in place, so its extent must never cut the framing around it: the quotes
// of a JSON string (also of one written inside another, "\"token\":\"…\""), an escape
// sequence, the comma after an array element. What ends a value:
//   - a value that opens with a quote: the same quote written the same way (behind as many
//     backslashes), or the end of the text;
//   - a bare value: white space, a quote, "}", a ",", ";" or "&" that the next item of a list
//     follows ("&next=1", "; theme=dark", a blank, the end), an escaped quote or white space
//     ("\"", "\n"), or full-width punctuation ("，", "。", "」"); a backslash and the character
//     after it stay together.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "redaction_rules.h"

namespace corvane::redaction {

inline bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline bool is_base64url_char(char c) {
  return is_alnum(c) || c == '-' || c == '_';
}

// Where a view into the text starts in it.
inline std::size_t offset_in(std::string_view part, std::string_view text) {
  return static_cast<std::size_t>(part.data() - text.data());
}

// Where a value starts after its separator: past blanks (also the ideographic space) and an
// opening quote, which is remembered with the backslashes written before it; past an opening
// CJK quote ("「", "“"), which the value's end finds as punctuation.
struct ValueStart {
  std::size_t at = 0;
  char quote = 0;  // 0: a bare value
  std::size_t backslashes = 0;
};

ValueStart value_start(std::string_view text, std::size_t at);
// Where the value that starts there ends (rules above).
std::size_t value_end(std::string_view text, const ValueStart& start);

// Byte ranges [first, second) of a text, sorted, not overlapping.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// The ranges sorted and joined where they overlap or touch.
Ranges joined_ranges(Ranges ranges);
// The text with each range (sorted, not overlapping) replaced by `with`.
std::string replaced_ranges(std::string_view text, const Ranges& ranges, std::string_view with);

// The locate functions of the rules (Rule::locate): each tells where the secret of one match
// stands, or false when it cannot.
// The value after the match: a bare value or a quoted string, never an object or an array.
bool locate_value(const RuleMatch& match, std::string_view text, SecretSpan& span);
// A named value: a cookie's is the rest of the line (or of its quoted string); an
// authorization's is "Bearer …" or "Basic …" with its credential, else the rest of the line;
// every other one as locate_value.
bool locate_named_value(const RuleMatch& match, std::string_view text, SecretSpan& span);
// The pattern's group.
bool locate_group(const RuleMatch& match, std::string_view text, SecretSpan& span);
// The group and the scheme word before it ("Basic <credentials>").
bool locate_scheme_and_group(const RuleMatch& match, std::string_view text, SecretSpan& span);
// A web token from its header (the group) to the end of its last part.
bool locate_web_token(const RuleMatch& match, std::string_view text, SecretSpan& span);
// "scheme://user:password@": the user and the password.
bool locate_url_userinfo(const RuleMatch& match, std::string_view text, SecretSpan& span);
// "cvlink_" and the capability's characters after it.
bool locate_capability(const RuleMatch& match, std::string_view text, SecretSpan& span);

}  // namespace corvane::redaction
