// The one table of redaction rules (kRules below). Patterns are RE2 expressions over bytes
// (Latin-1 mode, so that invalid UTF-8 cannot stop a match); non-ASCII text is written as its
// UTF-8 bytes. A pattern that does not compile fails closed: its rule then finds a secret in
// every text.
#include "redaction_rules.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace corvane::redaction {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_base64url_char(char c) {
  return is_alnum(c) || c == '-' || c == '_';
}

// Either base64 alphabet; stops at "=" or the first character outside both.
std::string decode_base64_prefix(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '+' || c == '-') value = 62;
    if (c == '/' || c == '_') value = 63;
    if (value < 0) break;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// ---- secret values: checks of the matches ------------------------------------------------

// "Basic " and base64 that decodes to "user:password".
bool decodes_to_credentials(std::string_view encoded, std::string_view) {
  if (encoded.find('=') == std::string_view::npos && encoded.size() % 4 == 1) return false;
  const std::string decoded = decode_base64_prefix(encoded);
  if (decoded.find(':') == std::string::npos) return false;
  for (const char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The value of a JSON member "code" shaped like an authorization code: 16 or more characters
// without blanks, not an upper-case error code such as "AUTH_EXPIRED".
bool is_authorization_code(std::string_view value, std::string_view) {
  if (value.size() < 16) return false;
  bool error_code = true;
  for (const char c : value) {
    const bool allowed = is_alnum(c) || std::string_view("._~+/=-").find(c) != std::string_view::npos;
    if (!allowed) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-'))
      error_code = false;
  }
  return !error_code;
}

// A value after "name:" that looks like a secret rather than a word: 20 or more token
// characters, or 6 or more with both a letter and a digit.
bool is_secret_shaped(std::string_view value, std::string_view) {
  bool letter = false;
  bool digit = false;
  bool token_characters = true;
  for (const char c : value) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
    token_characters =
        token_characters && (is_alnum(c) || std::string_view("._~+/=-").find(c) != std::string_view::npos);
  }
  return (value.size() >= 20 && token_characters) || (value.size() >= 6 && letter && digit);
}

// A value after a loosely named label ("tokens=", "refresh: ", "credentials="): shaped like a
// secret, or base64 of "user:password".
bool is_secret_or_credentials(std::string_view value, std::string_view text) {
  if (is_secret_shaped(value, text)) return true;
  if (value.size() < 4 || !decodes_to_credentials(value, text)) return false;
  // A word that happens to decode to bytes with a ":" is no credential: the decoded text must
  // read as text, with a user name before the ":".
  const std::string decoded = decode_base64_prefix(value);
  return decoded.find(':') != 0 && is_valid_utf8(decoded);
}

// How much of the value after a name ("name: <value>") is looked at: enough to tell a secret
// from a word. The patterns of such rules end at the separator and their checks read the value
// themselves, so that a text of many names costs one short look at each.
constexpr std::size_t kValueLookBytes = 256;

// The value that follows a match: up to white space, a quote, "\\", ",", ";", "&" or "}".
std::string_view value_after(std::string_view match, std::string_view text) {
  const std::size_t start = static_cast<std::size_t>(match.data() - text.data()) + match.size();
  std::size_t end = start;
  while (end < text.size() && end - start < kValueLookBytes &&
         std::string_view(" \t\n\v\f\r\"'\\,;&}").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  return text.substr(start, end - start);
}

bool value_after_is_secret_shaped(std::string_view match, std::string_view text) {
  const std::string_view value = value_after(match, text);
  return !value.empty() && is_secret_shaped(value, text);
}

bool value_after_is_secret_or_credentials(std::string_view match, std::string_view text) {
  const std::string_view value = value_after(match, text);
  return !value.empty() && is_secret_or_credentials(value, text);
}

// A web token's header: base64url that decodes to a JSON object naming "alg".
bool is_token_header(std::string_view header, std::string_view) {
  const std::string decoded = decode_base64_prefix(header);
  const std::size_t first = decoded.find_first_not_of(" \t\r\n");
  return first != std::string::npos && decoded[first] == '{' && decoded.find("\"alg\"") != std::string::npos;
}

// How far before a value its label is looked for: labels are short, and a bounded look keeps
// the scan of a text with many candidates linear.
constexpr std::size_t kLabelLookBehindBytes = 64;

// Whether a digest's name stands right before the value ("sha256=…", "\"manifest_hash\": \"…\"").
bool labelled_as_digest(std::string_view value, std::string_view text) {
  std::size_t end = static_cast<std::size_t>(value.data() - text.data());
  const std::size_t floor = end > kLabelLookBehindBytes ? end - kLabelLookBehindBytes : 0;
  while (end > floor && std::string_view(" \t\"'=:\\").find(text[end - 1]) != std::string_view::npos) --end;
  std::size_t begin = end;
  while (begin > floor && (is_alnum(text[begin - 1]) || text[begin - 1] == '_' || text[begin - 1] == '-'))
    --begin;
  const std::string label = ascii_lowercase(text.substr(begin, end - begin));
  for (const std::string_view digest :
       {"sha", "hash", "digest", "blake", "b3", "checksum", "fingerprint", "etag", "mac_hex", "integrity"}) {
    if (label.find(digest) != std::string::npos) return true;
  }
  return false;
}

// A run of hexadecimal digits that no digest's name stands right before.
bool is_unlabelled_hex(std::string_view run, std::string_view text) {
  return !labelled_as_digest(run, text);
}

// ---- secret values: rules without a pattern ---------------------------------------------------

// A token between separators (white space and "'(),:=[]{}) that splits at "." into exactly
// three base64url parts of 8 or more bytes, 40 or more in all.
constexpr std::size_t kCompactTokenMinBytes = 40;
constexpr std::size_t kCompactTokenPartMinBytes = 8;

bool is_compact_token(std::string_view token) {
  if (token.size() < kCompactTokenMinBytes) return false;
  std::size_t parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    const std::string_view part = token.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.size() < kCompactTokenPartMinBytes) return false;
    for (const char c : part) {
      if (!is_base64url_char(c)) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 3;
}

constexpr std::array<bool, 128> kAsciiTokenSeparators = [] {
  std::array<bool, 128> table{};
  for (const char c : std::string_view("\"'(),:=[]{} \t\n\v\f\r"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool holds_compact_token(std::string_view text) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 1;
    bool separator = false;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      separator = kAsciiTokenSeparators[static_cast<unsigned char>(text[i])];
    } else {
      std::uint32_t code_point = 0;
      length = decode_utf8(text, i, code_point);
      if (length == 0) {
        length = 1;  // an invalid byte belongs to a token
      } else {
        separator = is_unicode_whitespace(code_point);
      }
    }
    if (separator) {
      if (i - start >= kCompactTokenMinBytes && is_compact_token(text.substr(start, i - start))) return true;
      start = i + length;
    }
    i += length;
  }
  return is_compact_token(text.substr(start));
}

// A whole text that is one dotted token of 80 bytes or more: three pieces of letters, digits,
// "-" and "_" (a server message that is nothing but a credential).
bool is_bare_token(std::string_view text) {
  if (text.size() < 80) return false;
  std::size_t dots = 0;
  for (const char c : text) {
    if (c == '.') {
      ++dots;
    } else if (!is_base64url_char(c)) {
      return false;
    }
  }
  return dots == 2;
}

// An opaque token (a refresh or access token that is not a web token), whatever its label: a run
// of 32 or more base64url characters between other characters that mixes upper-case letters,
// lower-case letters and digits the way random text does: at least two of each, with the kind
// of character changing at 40 % or more of its neighbouring pairs. Words, identifiers in camel
// case and dated names change far less often; a run that a digest's name labels is no secret.
constexpr std::size_t kOpaqueTokenMinBytes = 32;

bool is_opaque_token(std::string_view run) {
  std::size_t upper = 0;
  std::size_t lower = 0;
  std::size_t digits = 0;
  std::size_t changes = 0;
  int previous = -1;
  for (const char c : run) {
    int kind = 3;
    if (c >= 'A' && c <= 'Z') {
      kind = 0;
      ++upper;
    } else if (c >= 'a' && c <= 'z') {
      kind = 1;
      ++lower;
    } else if (c >= '0' && c <= '9') {
      kind = 2;
      ++digits;
    }
    if (previous >= 0 && kind != previous) ++changes;
    previous = kind;
  }
  return upper >= 2 && lower >= 2 && digits >= 2 && changes * 5 >= (run.size() - 1) * 2;
}

bool holds_opaque_token(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_base64url_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_base64url_char(text[i])) ++i;
    const std::string_view run = text.substr(start, i - start);
    if (run.size() >= kOpaqueTokenMinBytes && is_opaque_token(run) && !labelled_as_digest(run, text))
      return true;
  }
  return false;
}

// ---- personal data -----------------------------------------------------------------------------

bool is_path_separator(char c) {
  return c == '\\' || c == '/';
}

// Whether the separators at `slash_start` begin a path from its root: after "C:" (not inside a
// word), or at the text's start, after white space or after punctuation that opens a value.
bool at_path_root(std::string_view text, std::size_t slash_start) {
  if (slash_start >= 2 && text[slash_start - 1] == ':' &&
      ((text[slash_start - 2] >= 'A' && text[slash_start - 2] <= 'Z') ||
       (text[slash_start - 2] >= 'a' && text[slash_start - 2] <= 'z'))) {
    return slash_start == 2 || !is_alnum(text[slash_start - 3]);
  }
  return slash_start == 0 ||
         std::string_view(" \t\"'=([<,;>").find(text[slash_start - 1]) != std::string_view::npos;
}

bool is_shared_profile(std::string_view name) {
  const std::string lower = ascii_lowercase(name);
  return lower == "public" || lower == "default" || lower == "default user" || lower == "all users";
}

bool starts_with_folder(std::string_view text, std::size_t at, std::string_view lower_name) {
  if (text.size() - at < lower_name.size()) return false;
  for (std::size_t k = 0; k < lower_name.size(); ++k) {
    char c = text[at + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_name[k]) return false;
  }
  return true;
}

// Where a path component that starts at `at` ends: at a separator, a quote, a control character
// or a character that no file name holds.
std::size_t component_end(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F || is_path_separator(text[at]) ||
        std::string_view("\"'<>|:*?,;").find(text[at]) != std::string_view::npos) {
      break;
    }
    ++at;
  }
  return at;
}

std::size_t skip_separators(std::string_view text, std::size_t at) {
  while (at < text.size() && is_path_separator(text[at])) ++at;
  return at;
}

// Whether the component at `at` is exactly `lower_name` (any letter case) followed by a separator.
bool is_folder(std::string_view text, std::size_t at, std::string_view lower_name) {
  return starts_with_folder(text, at, lower_name) && at + lower_name.size() < text.size() &&
         is_path_separator(text[at + lower_name.size()]);
}

// A share that holds one folder per account: roaming profiles, redirected folders, home folders
// ("profiles$", "UserHomes", "home$", ...).
bool is_account_share(std::string_view share) {
  std::string lower = ascii_lowercase(share);
  if (!lower.empty() && lower.back() == '$') lower.pop_back();
  for (const std::string_view word : {"profile", "user", "home", "redirect"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The start of the account's folder in a UNC path whose server name starts at `at` (after the
// leading separators): "\\server\profiles$\<name>", "\\server\c$\Users\<name>", also behind
// "\\?\UNC\"; npos when the path names no account.
std::size_t unc_account_start(std::string_view text, std::size_t at) {
  if (at + 1 < text.size() && (text[at] == '?' || text[at] == '.') && is_path_separator(text[at + 1])) {
    at = skip_separators(text, at + 1);
    if (!is_folder(text, at, "unc")) return std::string_view::npos;
    at = skip_separators(text, at + 3);
  }
  const std::size_t server_end = component_end(text, at);
  if (server_end == at || server_end == text.size() || !is_path_separator(text[server_end]))
    return std::string_view::npos;
  const std::size_t share_start = skip_separators(text, server_end);
  const std::size_t share_end = component_end(text, share_start);
  if (share_end == share_start || share_end == text.size() || !is_path_separator(text[share_end]))
    return std::string_view::npos;
  const std::string_view share = text.substr(share_start, share_end - share_start);
  const std::size_t next = skip_separators(text, share_end);
  if (is_account_share(share)) return next;
  const bool drive_share = share.size() == 2 && share[1] == '$';
  if (drive_share && is_folder(text, next, "users")) return skip_separators(text, next + 5);
  return std::string_view::npos;
}

// The account name in "C:\Users\<name>\…", "C:/Users/<name>", "\"C:\\\\Users\\\\<name>…",
// "/home/<name>/…" and a UNC path to a profile share ("\\fileserver\profiles$\<name>\…"): from
// after the separators to the next separator, quote or control character; a name at a path's
// end stops at its first blank.
std::string mask_profile_accounts(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = text.find_first_of("\\/", i)) != std::string_view::npos) {
    const std::size_t slash_start = i;
    i = skip_separators(text, i);
    if (!at_path_root(text, slash_start)) continue;
    std::size_t name_start = std::string_view::npos;
    const bool after_drive = slash_start > 0 && text[slash_start - 1] == ':';
    if (!after_drive && text[slash_start] == '\\' && i - slash_start >= 2)
      name_start = unc_account_start(text, i);
    if (name_start == std::string_view::npos && is_folder(text, i, "users"))
      name_start = skip_separators(text, i + 5);
    if (name_start == std::string_view::npos && is_folder(text, i, "home"))
      name_start = skip_separators(text, i + 4);
    if (name_start == std::string_view::npos || name_start >= text.size()) continue;
    std::size_t name_end = component_end(text, name_start);
    if (name_end == text.size() || !is_path_separator(text[name_end])) {
      const std::size_t blank = text.substr(name_start, name_end - name_start).find(' ');
      if (blank != std::string_view::npos) name_end = name_start + blank;
    }
    i = name_start;
    const std::string_view name = text.substr(name_start, name_end - name_start);
    if (name.empty() || is_shared_profile(name)) continue;
    out.append(text.substr(copied, name_start - copied));
    out.append(kAccountPlaceholder);
    copied = name_end;
    i = name_end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool finds_profile_account(std::string_view text) {
  return mask_profile_accounts(text) != text;
}

// ---- the table --------------------------------------------------------------------------------

// The names of secrets in "name=value", "\"name\": value" and "name: value" forms (a pattern
// piece; 密码 in UTF-8).
#define SECRET_NAMES                                                                                  \
  "password|passwd|passphrase|pwd|secret|secret[_-]?key|clientsecret|token|accesstoken|refreshtoken|" \
  "idtoken|sessiontoken|jwt|api[_-]?key|subscription-key|llm-key|access[_-]?key|private[_-]?key|"     \
  "assertion|capability|code_verifier|ott|cookie|authorization|zt-session|\\xE5\\xAF\\x86\\xE7\\xA0\\x81"

// In the order they are tried; the first rule that finds a secret decides. Patterns are
// case-sensitive unless they say (?i).
constexpr Rule kRules[] = {
    // Words after which a secret may follow. A line of a support file or an error text that
    // holds one goes as a whole, whatever follows.
    {"secret-name", RedactionRuleKind::secret_name,
     R"((?i)authorization|bearer |access_?token|refresh_?token|id_?token|session_token|api_?key|secret|)"
     R"(passw(?:or)?d|private[ _]key|cookie|capability|jwt=|token=|\?code=|&code=|\?state=|&state=|)"
     R"(-----begin|cvlink_|x-corvane-device-assertion|pwd\s*[:=]|\xE5\xAF\x86\xE7\xA0\x81\s*(?:[:=]|\xEF\xBC\x9A))"},
    // A secret's name (at a word start, also after a percent-encoded separator) with "=" (also
    // percent-encoded), a quoted name with ":" (a JSON or dictionary member), or a header's name
    // with ":": "password=…", "token%3D…", "\"sessionToken\": …", "X-Api-Key: …".
    {"named-value", RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9]|%[0-9a-f]{2})(?:)" SECRET_NAMES R"(|pass|signature|credential|q-ak))"
     R"((?:\\*["'])?\s*(?:=|%3d)|)"
     R"((?i)\\*["'](?:[a-z0-9]*[_-])*(?:)" SECRET_NAMES R"()\\*["']\s*(?::|%3a)|)"
     R"((?i)(?:^|[^a-z0-9])(?:x-[a-z0-9-]*(?:token|key|secret|signature|credential|assertion|session)|)"
     R"(ocp-apim-subscription-key|zt-session|(?:set-)?cookie|(?:proxy-)?authorization|api[_-]?key)\s*(?::|%3a))"},
    // A secret's name with ":" before a value shaped like a secret ("PWD: hunter2",
    // "密码：…"); prose such as "refresh token: connection refused" is no secret.
    {"named-colon-value", RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9]|%[0-9a-f]{2})(?:)" SECRET_NAMES R"()\s*(?::|%3a|\xEF\xBC\x9A)\s*\\*["']?)",
     value_after_is_secret_shaped},
    // A secret's name in the plural, or "refresh" alone, with ":" or "=" before a value shaped
    // like a secret or base64 of "user:password": "tokens=…", "credentials=dXNlcjpwYXNz",
    // "refresh: …"; counts and flags ("max_tokens=100", "refresh=true") are no secret.
    {"loose-name-value", RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9]|%[0-9a-f]{2})(?:(?:)" SECRET_NAMES
     R"(|credential|signature|access[_-]?token|refresh[_-]?token|id[_-]?token|session[_-]?token)s|)"
     R"(capabilities|refresh))"
     R"(\s*(?:[:=]|%3a|%3d|\xEF\xBC\x9A)\s*\\*["']?)",
     value_after_is_secret_or_credentials},
    {"bearer-credential", RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9])bearer\s+[a-z0-9._~+/=-]{8,})"},
    {"basic-credentials", RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9])basic\s+([a-z0-9+/]{4,}={0,2}))", decodes_to_credentials},
    {"url-credentials", RedactionRuleKind::secret_value,
     R"((?i)[a-z][a-z0-9+.-]*://[^\s/?#@:]+:[^\s/?#@]*@)"},
    // Sign-in codes and states in a query or a fragment.
    {"url-code", RedactionRuleKind::secret_value, R"((?i)[?&#](?:code|state)=)"},
    {"json-code", RedactionRuleKind::secret_value, R"re((?i)\\*"code\\*"\s*:\s*\\*"([^"\\]*))re",
     is_authorization_code},
    {"api-key", RedactionRuleKind::secret_value, R"((?:^|[^A-Za-z0-9])sk-[A-Za-z0-9_-]{16,})"},
    {"ssh-key", RedactionRuleKind::secret_value,
     R"((?:ssh-(?:rsa|dss|ed25519)|ecdsa-sha2-nistp(?:256|384|521)|)"
     R"(sk-(?:ssh-ed25519|ecdsa-sha2-nistp256)@openssh\.com)\s+AAAA[A-Za-z0-9+/]{16,})"},
    {"pem-armour", RedactionRuleKind::secret_value, R"((?i)-----(?:begin|end))"},
    {"local-capability", RedactionRuleKind::secret_value, R"((?i)cvlink_)"},
    // A web token (signed, unsigned or encrypted) wherever it stands: a header, ".", another
    // part, "."; or a header that ends the text, with or without its ".", where a token was
    // wrapped onto the next lines.
    {"web-token", RedactionRuleKind::secret_value,
     R"((?:^|[^A-Za-z0-9_-])(e[wy][A-Za-z0-9_-]{6,})(?:\.[A-Za-z0-9_-]*\.|\.?["',]*\s*$))", is_token_header},
    {"compact-token", RedactionRuleKind::secret_value, {}, nullptr, holds_compact_token},
    {"bare-token", RedactionRuleKind::secret_value, {}, nullptr, is_bare_token},
    {"opaque-token", RedactionRuleKind::secret_value, {}, nullptr, holds_opaque_token},
    // 64 or more hexadecimal digits standing alone (a capability), unless named as a digest.
    {"hex-capability", RedactionRuleKind::secret_value,
     R"((?:^|[^0-9A-Za-z])([0-9A-Fa-f]{64,})(?:$|[^0-9A-Za-z]))", is_unlabelled_hex},
    {"email-address", RedactionRuleKind::personal_data,
     R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})", nullptr, nullptr, nullptr,
     kEmailPlaceholder},
    {"profile-account",
     RedactionRuleKind::personal_data,
     {},
     nullptr,
     finds_profile_account,
     mask_profile_accounts},
};

#undef SECRET_NAMES

// The patterns, each compiled on its own and all together.
class CompiledRules {
 public:
  CompiledRules() : set_(options(), RE2::UNANCHORED) {
    bool usable = true;
    for (const Rule& rule : kRules) {
      if (rule.pattern.empty()) {
        patterns_.emplace_back();
        set_index_.push_back(-1);
        continue;
      }
      patterns_.push_back(
          std::make_unique<RE2>(re2::StringPiece(rule.pattern.data(), rule.pattern.size()), options()));
      if (!patterns_.back()->ok()) usable = false;
      const int index = set_.Add(re2::StringPiece(rule.pattern.data(), rule.pattern.size()), nullptr);
      if (index < 0) usable = false;
      set_index_.push_back(index);
    }
    set_usable_ = usable && set_.Compile();
  }

  // Kept for the whole process, so that a report made while the process ends still redacts.
  static const CompiledRules& get() {
    static const CompiledRules* const compiled = new CompiledRules();
    return *compiled;
  }

  // Which rules' patterns match somewhere in the text (rules without a pattern: true); all
  // true when the one-pass search cannot answer.
  std::vector<bool> matched(std::string_view text) const {
    std::vector<bool> out(patterns_.size(), true);
    if (!set_usable_) return out;
    std::vector<int> hits;
    RE2::Set::ErrorInfo error{};
    if (!set_.Match(re2::StringPiece(text.data(), text.size()), &hits, &error) &&
        error.kind != RE2::Set::kNoError) {
      return out;
    }
    std::vector<bool> hit(patterns_.size(), false);
    for (const int h : hits) {
      for (std::size_t i = 0; i < set_index_.size(); ++i) {
        if (set_index_[i] == h) hit[i] = true;
      }
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (set_index_[i] >= 0) out[i] = hit[i];
    }
    return out;
  }

  // Whether the rule's pattern has a match that passes its check. A pattern that does not
  // compile fails closed.
  bool any_match(std::size_t rule_index, std::string_view text) const {
    const RE2& re = *patterns_[rule_index];
    if (!re.ok()) return true;
    const auto check = kRules[rule_index].check;
    const re2::StringPiece input(text.data(), text.size());
    const int groups = std::min(re.NumberOfCapturingGroups(), 1);
    std::array<re2::StringPiece, 2> found;
    std::size_t from = 0;
    // Every position after the previous match's start is tried, so overlapping candidates are
    // all seen.
    while (from <= text.size() &&
           re.Match(input, from, text.size(), RE2::UNANCHORED, found.data(), groups + 1)) {
      if (check == nullptr) return true;
      const re2::StringPiece& piece = groups == 1 && found[1].data() != nullptr ? found[1] : found[0];
      if (check(std::string_view(piece.data(), piece.size()), text)) return true;
      from = static_cast<std::size_t>(found[0].data() - text.data()) + 1;
    }
    return false;
  }

  // Every match replaced by `placeholder`; kRedactedLine when the pattern does not compile.
  std::string replaced(std::size_t rule_index, std::string_view text, std::string_view placeholder) const {
    const RE2& re = *patterns_[rule_index];
    if (!re.ok()) return std::string(kRedactedLine);
    std::string out(text);
    RE2::GlobalReplace(&out, re, re2::StringPiece(placeholder.data(), placeholder.size()));
    return out;
  }

 private:
  // Bytes, not UTF-8: invalid UTF-8 cannot stop a match; non-ASCII text is written as bytes.
  static RE2::Options options() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }

  std::vector<std::unique_ptr<RE2>> patterns_;
  std::vector<int> set_index_;
  RE2::Set set_;
  bool set_usable_ = false;
};

}  // namespace

std::span<const Rule> rules() {
  return kRules;
}

bool RuleScan::pattern_matches(std::size_t rule_index) const {
  if (matched_.empty()) matched_ = CompiledRules::get().matched(text_);
  return matched_[rule_index];
}

std::string RuleScan::masked(std::size_t rule_index) const {
  const Rule& rule = kRules[rule_index];
  if (rule.pattern.empty()) return rule.masks(text_);
  if (!pattern_matches(rule_index)) return std::string(text_);
  return CompiledRules::get().replaced(rule_index, text_, rule.placeholder);
}

bool RuleScan::finds(std::size_t rule_index) const {
  const Rule& rule = kRules[rule_index];
  if (rule.pattern.empty()) return rule.finds(text_);
  return pattern_matches(rule_index) && CompiledRules::get().any_match(rule_index, text_);
}

bool opens_pem_block(std::string_view line) {
  return ascii_lowercase(line).find("-----begin") != std::string::npos;
}

bool closes_pem_block(std::string_view line) {
  return ascii_lowercase(line).find("-----end") != std::string::npos;
}

std::string_view unframed(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (!line.empty() && line.back() == ',') line.remove_suffix(1);
  if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
  return line;
}

bool is_base64_line(std::string_view line) {
  line = unframed(line);
  if (line.empty()) return false;
  for (const char c : line) {
    if (!(is_alnum(c) || c == '+' || c == '/' || c == '=')) return false;
  }
  return true;
}

bool is_pem_header_line(std::string_view line) {
  line = unframed(line);
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (const char c : line.substr(0, colon)) {
    if (!(is_alnum(c) || c == '-')) return false;
  }
  return true;
}

bool is_blank_line(std::string_view line) {
  return unframed(line).empty();
}

}  // namespace corvane::redaction
