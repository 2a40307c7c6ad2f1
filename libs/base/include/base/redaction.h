// Keeping secrets and personal data out of logs, panic reports, error texts and support files.
//
// One table of rules decides for every writer (src/redaction_rules.cpp; each rule's cases are in
// tests/redaction_test.cpp). A rule is one of three kinds:
//   - a secret's name: a word such as "password", "authorization", "cookie" (any letter case) or
//     a Chinese label with its separator ("口令：", "令牌="), after which a secret may follow;
//   - a secret's value, recognised by its shape: "token=…", "密钥：…", a signed web token, a
//     private-key block, a URL with a password, an API key, a token with a well-known issuer's
//     prefix ("ghp_…", "AKIA…"), a long hexadecimal capability, …;
//   - personal data: an e-mail address (also percent-encoded), the account name in a
//     user-profile path or in "USERNAME=…"; replaced in place by a placeholder so that the rest
//     of the line stays readable.
// Who applies what:
//   - support files (the support bundle, the failure history): a secret's value is replaced by
//     kRedactedValue and the rest of its line kept (status, timing, identifiers), wherever its
//     rule can tell where the value ends; a line goes as a whole (kRedactedLine) when a rule
//     cannot, when it names a secret without a value that a rule replaced ("refresh_token
//     rotated"), and for every line of a PEM block, from its BEGIN line to its END line (also
//     when every line carries a log's prefix), and every line that goes on with a token that a
//     redacted line left open at its end (a web token wrapped over lines); personal data in the
//     lines kept is masked;
//   - panic payloads and error texts: withheld when they hold a secret's name or value;
//   - log lines (files/logging.h): a line holding a secret's value loses its message and
//     fields; a name alone does not count there, since log messages name secrets without
//     holding them.
// Texts are treated as bytes: invalid UTF-8 neither hides a secret nor makes a rule fail.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace corvane {

inline constexpr std::string_view kRedactedPanicPayload = "[REDACTED: sensitive panic payload omitted]";
inline constexpr std::string_view kRedactedLine = "[REDACTED: sensitive line removed]";
// What stands for a secret's value that a support file keeps the rest of its line around.
inline constexpr std::string_view kRedactedValue = "[REDACTED]";
// Placeholders of personal data.
inline constexpr std::string_view kEmailPlaceholder = "[email]";
inline constexpr std::string_view kAccountPlaceholder = "[user]";
// Longest payload kept in a panic report, in Unicode scalar values.
inline constexpr std::size_t kPanicPayloadMaxChars = 500;

enum class RedactionRuleKind { secret_name, secret_value, personal_data };

struct RedactionRuleInfo {
  std::string_view name;
  RedactionRuleKind kind;
};

// The rules of the table, in the order they are tried.
std::vector<RedactionRuleInfo> redaction_rules();

// True when the named rule finds what it looks for in the text (a personal-data rule: something
// to mask); false for a name that is not in the table.
bool redaction_rule_finds(std::string_view rule_name, std::string_view text);

// A-Z turned into a-z; every other byte unchanged.
std::string ascii_lowercase(std::string_view text);

// True when the text holds a secret's name or a secret's value.
bool holds_secret(std::string_view text);

// True when the text holds a secret's value (names alone do not count).
bool holds_secret_value(std::string_view text);

// E-mail addresses (also with "%40" for "@") become kEmailPlaceholder and the account name of a
// user-profile path ("C:\Users\<name>\…", "C:\Documents and Settings\<name>\…", "/home/<name>/…",
// "\\fileserver\profiles$\<name>\…") or of "USERNAME=<name>" kAccountPlaceholder; nothing else
// changes.
std::string mask_personal_data(std::string_view text);

// The line, or kRedactedLine when it holds a secret (error texts).
std::string redact_sensitive_line(std::string_view line);

// The lines of one text redacted for a support file (rules above), one output line per input
// line: secret values become kRedactedValue; PEM blocks, wrapped tokens and lines whose secret
// cannot be told apart from the line become kRedactedLine; personal data is masked. A line
// redacted again stays as it is (a contrived one may lose more, never keep more). Linear in the
// text.
std::vector<std::string> redact_support_file_lines(std::span<const std::string_view> lines);

// Each control character (U+0000-U+001F, U+007F-U+009F) becomes a blank; bytes that are not
// valid UTF-8 become U+FFFD.
std::string sanitize_control_characters(std::string_view text);

// The payload field of a panic report: sanitized; then kRedactedPanicPayload when it holds a
// secret, else cut to kPanicPayloadMaxChars characters.
std::string redact_panic_payload(std::string_view payload);

}  // namespace corvane
