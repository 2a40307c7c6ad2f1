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

#include "redaction_accounts.h"
#include "redaction_values.h"

namespace corvane::redaction {
namespace {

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

// A value that a support file already replaced counts as the secret it stood for, so that
// redacting a redacted text again keeps its lines ("PWD: [REDACTED]").
bool value_after_is_secret_shaped(std::string_view match, std::string_view text) {
  const std::string_view value = value_after(match, text);
  return !value.empty() && (value == kRedactedValue || is_secret_shaped(value, text));
}

bool value_after_is_secret_or_credentials(std::string_view match, std::string_view text) {
  const std::string_view value = value_after(match, text);
  return !value.empty() && (value == kRedactedValue || is_secret_or_credentials(value, text));
}

// ---- secret values: labels of CJK text ---------------------------------------------------------

// The ASCII value after a CJK label and its separator: printable characters up to a blank, a
// quote or other end of a value (see value_end) or the first character that is not ASCII.
std::string_view ascii_value_after(std::string_view match, std::string_view text) {
  const ValueStart start = value_start(text, offset_in(match, text) + match.size());
  std::size_t end = start.at;
  while (end < text.size() && end - start.at<kValueLookBytes&& static_cast<unsigned char>(text[end])> 0x20 &&
         static_cast<unsigned char>(text[end]) < 0x7F &&
         std::string_view("\"'\\,;&}").find(text[end]) == std::string_view::npos) {
    ++end;
  }
  return text.substr(start.at, end - start.at);
}

// After "=" any value is the secret ("口令=abc", "密码=中文口令"), as after "password=".
bool value_follows(std::string_view match, std::string_view text) {
  const ValueStart start = value_start(text, offset_in(match, text) + match.size());
  return value_end(text, start) > start.at;
}

// After ":", "为", "是" or a blank the label may be a word of a sentence ("令牌为空", "令牌 expired"):
// only a value that reads like a secret counts: 6 or more characters with a digit or a symbol, a
// code of 4 or more with a digit ("验证码 4096"), or 16 or more of any kind.
bool secret_word_follows(std::string_view match, std::string_view text) {
  const std::string_view value = ascii_value_after(match, text);
  if (value.starts_with('=') || value.starts_with(':')) return false;  // "口令 =…": the other rule's
  bool digit = false;
  bool symbol = false;
  for (const char c : value) {
    digit = digit || (c >= '0' && c <= '9');
    symbol = symbol || !is_alnum(c);
  }
  return (value.size() >= 4 && digit) || (value.size() >= 6 && symbol) || value.size() >= 16;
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

// The name that stands right before a value (in the 64 bytes before it, past blanks, quotes,
// "=", ":", "\\" and ">"), in lower case without "_" and "-": "x-cos-request-id: …" gives
// "xcosrequestid", "<UploadId>…" "uploadid".
std::string name_before(std::string_view value, std::string_view text) {
  std::size_t end = offset_in(value, text);
  const std::size_t floor = end > kLabelLookBehindBytes ? end - kLabelLookBehindBytes : 0;
  while (end > floor && std::string_view(" \t\"'=:\\>").find(text[end - 1]) != std::string_view::npos) --end;
  std::size_t begin = end;
  while (begin > floor && (is_alnum(text[begin - 1]) || text[begin - 1] == '_' || text[begin - 1] == '-'))
    --begin;
  std::string name = ascii_lowercase(text.substr(begin, end - begin));
  std::erase_if(name, [](char c) { return c == '_' || c == '-'; });
  return name;
}

// Whether an identifier of the object store or of a request names the value ("UploadId=…",
// "x-cos-request-id: …", "\"trace_id\": \"…\""): identifiers that support needs, however random
// they look.
bool labelled_as_identifier(std::string_view value, std::string_view text) {
  const std::string name = name_before(value, text);
  for (const std::string_view identifier : {"uploadid", "requestid", "traceid"}) {
    if (name.ends_with(identifier)) return true;
  }
  return false;
}

// Whether the run is the stem of a file's name in a path (".../uploads/2026/<hex>.enc"): right
// after a path separator, right before a short extension.
bool is_file_name_stem(std::string_view run, std::string_view text) {
  const std::size_t begin = offset_in(run, text);
  const std::size_t end = begin + run.size();
  if (begin == 0 || (text[begin - 1] != '/' && text[begin - 1] != '\\')) return false;
  if (end + 1 >= text.size() || text[end] != '.') return false;
  std::size_t extension = end + 1;
  while (extension < text.size() && extension - end <= 10 && is_alnum(text[extension])) ++extension;
  return extension > end + 1 && extension - end <= 10 &&
         (extension == text.size() || !is_alnum(text[extension]));
}

// A run of hexadecimal digits that no digest's or identifier's name stands right before and that
// names no file.
bool is_unlabelled_hex(std::string_view run, std::string_view text) {
  return !labelled_as_digest(run, text) && !labelled_as_identifier(run, text) &&
         !is_file_name_stem(run, text);
}

// A secret's name in a line that is no secret: "Bearer" as the value of "token_type" (the kind
// of token an identity provider returned).
bool names_a_secret(std::string_view name, std::string_view text) {
  return ascii_lowercase(name.substr(0, 6)) != "bearer" || !name_before(name, text).ends_with("tokentype");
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

// Every compact token between separators.
void compact_token_spans(std::string_view text, std::vector<SecretSpan>& out) {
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
      if (i - start >= kCompactTokenMinBytes && is_compact_token(text.substr(start, i - start)))
        out.push_back({start, start, i});
      start = i + length;
    }
    i += length;
  }
  if (start < text.size() && is_compact_token(text.substr(start))) out.push_back({start, start, text.size()});
}

bool holds_compact_token(std::string_view text) {
  std::vector<SecretSpan> found;
  compact_token_spans(text, found);
  return !found.empty();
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

void bare_token_spans(std::string_view text, std::vector<SecretSpan>& out) {
  if (is_bare_token(text)) out.push_back({0, 0, text.size()});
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

// Every opaque token. A run that a digest's or an identifier's name labels is no secret.
void opaque_token_spans(std::string_view text, std::vector<SecretSpan>& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_base64url_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_base64url_char(text[i])) ++i;
    const std::string_view run = text.substr(start, i - start);
    if (run.size() >= kOpaqueTokenMinBytes && is_opaque_token(run) && !labelled_as_digest(run, text) &&
        !labelled_as_identifier(run, text)) {
      out.push_back({start, start, i});
    }
  }
}

bool holds_opaque_token(std::string_view text) {
  std::vector<SecretSpan> found;
  opaque_token_spans(text, found);
  return !found.empty();
}

// ---- the table --------------------------------------------------------------------------------

// The names of secrets in "name=value", "\"name\": value" and "name: value" forms (a pattern
// piece; 密码 in UTF-8).
#define SECRET_NAMES                                                                                  \
  "password|passwd|passphrase|pwd|secret|secret[_-]?key|clientsecret|token|accesstoken|refreshtoken|" \
  "idtoken|sessiontoken|jwt|api[_-]?key|subscription-key|llm-key|access[_-]?key|private[_-]?key|"     \
  "assertion|capability|code_verifier|ott|cookie|authorization|zt-session|\\xE5\\xAF\\x86\\xE7\\xA0\\x81"

// The labels of secrets in Chinese text, in UTF-8 (a pattern piece): 密码, 口令, 密钥, 私钥, 秘钥,
// 密匙, 令牌, 凭据, 凭证, 授权码, 验证码; the longer labels hold these ("访问令牌", "刷新令牌",
// "API 密钥", "动态口令").
#define SECRET_LABELS_ZH                                                                          \
  "\\xE5\\xAF\\x86\\xE7\\xA0\\x81|\\xE5\\x8F\\xA3\\xE4\\xBB\\xA4|\\xE5\\xAF\\x86\\xE9\\x92\\xA5|" \
  "\\xE7\\xA7\\x81\\xE9\\x92\\xA5|\\xE7\\xA7\\x98\\xE9\\x92\\xA5|\\xE5\\xAF\\x86\\xE5\\x8C\\x99|" \
  "\\xE4\\xBB\\xA4\\xE7\\x89\\x8C|\\xE5\\x87\\xAD\\xE6\\x8D\\xAE|\\xE5\\x87\\xAD\\xE8\\xAF\\x81|" \
  "\\xE6\\x8E\\x88\\xE6\\x9D\\x83\\xE7\\xA0\\x81|\\xE9\\xAA\\x8C\\xE8\\xAF\\x81\\xE7\\xA0\\x81"

// Blanks of Chinese text: ASCII ones and the ideographic space U+3000 (a pattern piece).
#define BLANK_ZH "(?:\\s|\\xE3\\x80\\x80)"

// In the order they are tried; the first rule that finds a secret decides. Patterns are
// case-sensitive unless they say (?i). A secret value is replaced where its rule can tell where
// it stands (`locate`, `spans`); the rules that cannot take the whole text.
constexpr Rule kRules[] = {
    // Words after which a secret may follow. A line of a support file or an error text that
    // holds one goes as a whole, whatever follows, unless the name only announced a value that
    // a value rule replaced ("password=…"). "Bearer" as the kind of a token ("token_type=Bearer")
    // names no secret.
    {"secret-name", RedactionRuleKind::secret_name,
     R"((?i)authorization|bearer |access_?token|refresh_?token|id_?token|session_token|api_?key|secret|)"
     R"(passw(?:or)?d|private[ _]key|cookie|capability|jwt=|token=|\?code=|&code=|\?state=|&state=|)"
     R"(-----begin|cvlink_|x-corvane-device-assertion|pwd\s*[:=]|)"
     R"((?:)" SECRET_LABELS_ZH R"()(?:\\*["'])?\s*(?:[:=]|\xEF\xBC\x9A|\xEF\xBC\x9D))",
     names_a_secret},
    // A secret's name (at a word start, also after a percent-encoded separator) with "=" (also
    // percent-encoded or full-width), a quoted name with ":" (a JSON or dictionary member), or a
    // header's name with ":": "password=…", "token%3D…", "\"sessionToken\": …", "X-Api-Key: …".
    {"named-value",
     RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9]|%[0-9a-f]{2})(?:)" SECRET_NAMES R"(|pass|signature|credential|q-ak))"
     R"((?:\\*["'])?\s*(?:=|%3d|\xEF\xBC\x9D)|)"
     R"((?i)\\*["'](?:[a-z0-9]*[_-])*(?:)" SECRET_NAMES R"()\\*["']\s*(?::|%3a)|)"
     R"((?i)(?:^|[^a-z0-9])(?:x-[a-z0-9-]*(?:token|key|secret|signature|credential|assertion|session)|)"
     R"(ocp-apim-subscription-key|zt-session|(?:set-)?cookie|(?:proxy-)?authorization|api[_-]?key)\s*(?::|%3a))",
     nullptr,
     nullptr,
     nullptr,
     {},
     locate_named_value},
    // A secret's name with ":" before a value shaped like a secret ("PWD: hunter2",
    // "密码：…"); prose such as "refresh token: connection refused" is no secret.
    {"named-colon-value",
     RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9]|%[0-9a-f]{2})(?:)" SECRET_NAMES R"()\s*(?::|%3a|\xEF\xBC\x9A)\s*\\*["']?)",
     value_after_is_secret_shaped,
     nullptr,
     nullptr,
     {},
     locate_value},
    // A secret's name in the plural, or "refresh" alone, with ":" or "=" before a value shaped
    // like a secret or base64 of "user:password": "tokens=…", "credentials=dXNlcjpwYXNz",
    // "refresh: …"; counts and flags ("max_tokens=100", "refresh=true") are no secret.
    {"loose-name-value",
     RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9]|%[0-9a-f]{2})(?:(?:)" SECRET_NAMES
     R"(|credential|signature|access[_-]?token|refresh[_-]?token|id[_-]?token|session[_-]?token)s|)"
     R"(capabilities|refresh))"
     R"(\s*(?:[:=]|%3a|%3d|\xEF\xBC\x9A|\xEF\xBC\x9D)\s*\\*["']?)",
     value_after_is_secret_or_credentials,
     nullptr,
     nullptr,
     {},
     locate_value},
    // A Chinese label, optionally quoted, with "=" (ASCII or full-width) before a value:
    // "口令=…", "密钥＝…", "\"访问令牌\"=…".
    {"zh-label-value",
     RedactionRuleKind::secret_value,
     R"((?:)" SECRET_LABELS_ZH R"()(?:\\*["'])?)" BLANK_ZH R"(*(?:=|%3[dD]|\xEF\xBC\x9D))",
     value_follows,
     nullptr,
     nullptr,
     {},
     locate_value},
    // A Chinese label with ":" (ASCII or full-width), "为", "是" or a blank before a value that
    // reads like a secret: "密钥：…", "令牌: …", "访问令牌为 …", "口令是 …", "验证码 4096";
    // "令牌为空", "令牌 expired" and "密码：x" are not ("密码：" still names a secret).
    {"zh-label-phrase",
     RedactionRuleKind::secret_value,
     R"((?:)" SECRET_LABELS_ZH R"()(?:\\*["'])?(?:)" BLANK_ZH
     R"(*(?::|%3[aA]|\xEF\xBC\x9A|\xE4\xB8\xBA|\xE6\x98\xAF)|)" BLANK_ZH R"())",
     secret_word_follows,
     nullptr,
     nullptr,
     {},
     locate_value},
    // The scheme and its credential; a token's end is its last character of the token alphabet
    // and its padding, so "Bearer expires_in=3600" holds no token.
    {"bearer-credential",
     RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9])(bearer\s+[a-z0-9._~+/-]{8,}=*)(?:[^a-z0-9._~+/=-]|$))",
     nullptr,
     nullptr,
     nullptr,
     {},
     locate_group},
    {"basic-credentials",
     RedactionRuleKind::secret_value,
     R"((?i)(?:^|[^a-z0-9])basic\s+([a-z0-9+/]{4,}={0,2}))",
     decodes_to_credentials,
     nullptr,
     nullptr,
     {},
     locate_scheme_and_group},
    {"url-credentials",
     RedactionRuleKind::secret_value,
     R"((?i)[a-z][a-z0-9+.-]*://[^\s/?#@:]+:[^\s/?#@]*@)",
     nullptr,
     nullptr,
     nullptr,
     {},
     locate_url_userinfo},
    // Sign-in codes and states in a query or a fragment.
    {"url-code",
     RedactionRuleKind::secret_value,
     R"((?i)[?&#](?:code|state)=)",
     nullptr,
     nullptr,
     nullptr,
     {},
     locate_value},
    {"json-code",
     RedactionRuleKind::secret_value,
     R"re((?i)\\*"code\\*"\s*:\s*\\*"([^"\\]*))re",
     is_authorization_code,
     nullptr,
     nullptr,
     {},
     locate_group},
    {"api-key",
     RedactionRuleKind::secret_value,
     R"((?:^|[^A-Za-z0-9])(sk-[A-Za-z0-9_-]{16,}))",
     nullptr,
     nullptr,
     nullptr,
     {},
     locate_group},
    // Tokens whose issuers give them a fixed, documented prefix: GitHub (ghp_, gho_, ghu_, ghs_,
    // ghr_, github_pat_), Slack (xoxb-, xoxp-, …, xapp-), AWS access key ids (AKIA, ASIA), Tencent
    // Cloud SecretIds (AKID), Alibaba Cloud AccessKey ids (LTAI), GitLab (glpat-), Google API
    // keys (AIza), Stripe (sk_live_, rk_test_, …), npm (npm_), PyPI (pypi-AgE), Hugging Face (hf_).
    {"vendor-token",
     RedactionRuleKind::secret_value,
     R"((?:^|[^A-Za-z0-9])(gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{30,}|)"
     R"(xox[abeoprs]-[A-Za-z0-9-]{10,}|xapp-[0-9]+-[A-Za-z0-9-]{10,}|(?:AKIA|ASIA)[0-9A-Z]{16}|)"
     R"(AKID[A-Za-z0-9]{32}|LTAI[A-Za-z0-9]{12,}|glpat-[A-Za-z0-9_-]{20,}|AIza[0-9A-Za-z_-]{35}|)"
     R"((?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}|npm_[A-Za-z0-9]{36}|pypi-AgE[A-Za-z0-9_-]{50,}|)"
     R"(hf_[A-Za-z0-9]{30,})(?:$|[^A-Za-z0-9]))",
     nullptr,
     nullptr,
     nullptr,
     {},
     locate_group},
    {"ssh-key",
     RedactionRuleKind::secret_value,
     R"((?:ssh-(?:rsa|dss|ed25519)|ecdsa-sha2-nistp(?:256|384|521)|)"
     R"(sk-(?:ssh-ed25519|ecdsa-sha2-nistp256)@openssh\.com)\s+(AAAA[A-Za-z0-9+/]{16,}={0,3}))",
     nullptr,
     nullptr,
     nullptr,
     {},
     locate_group},
    // A PEM block's lines go as a whole (redaction.cpp follows the block over lines).
    {"pem-armour", RedactionRuleKind::secret_value, R"((?i)-----(?:begin|end))"},
    {"local-capability",
     RedactionRuleKind::secret_value,
     R"((?i)cvlink_)",
     nullptr,
     nullptr,
     nullptr,
     {},
     locate_capability},
    // A web token (signed, unsigned or encrypted) wherever it stands: a header, ".", another
    // part, "."; or a header that ends the text, with or without its ".", where a token was
    // wrapped onto the next lines.
    {"web-token",
     RedactionRuleKind::secret_value,
     R"((?:^|[^A-Za-z0-9_-])(e[wy][A-Za-z0-9_-]{6,})(?:\.[A-Za-z0-9_-]*\.|\.?["',]*\s*$))",
     is_token_header,
     nullptr,
     nullptr,
     {},
     locate_web_token},
    {.name = "compact-token",
     .kind = RedactionRuleKind::secret_value,
     .finds = holds_compact_token,
     .spans = compact_token_spans},
    {.name = "bare-token",
     .kind = RedactionRuleKind::secret_value,
     .finds = is_bare_token,
     .spans = bare_token_spans},
    {.name = "opaque-token",
     .kind = RedactionRuleKind::secret_value,
     .finds = holds_opaque_token,
     .spans = opaque_token_spans},
    // 64 or more hexadecimal digits standing alone (a capability), unless named as a digest or an
    // identifier, or the name of a file (an object key's ".../<hex>.enc").
    {"hex-capability",
     RedactionRuleKind::secret_value,
     R"((?:^|[^0-9A-Za-z])([0-9A-Fa-f]{64,})(?:$|[^0-9A-Za-z]))",
     is_unlabelled_hex,
     nullptr,
     nullptr,
     {},
     locate_group},
    // Also with its "@" percent-encoded ("zhang.san%40corp.example" in a query).
    {"email-address", RedactionRuleKind::personal_data,
     R"([A-Za-z0-9._%+-]+(?:@|%40)[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,})", nullptr, nullptr,
     nullptr, kEmailPlaceholder},
    // The pattern only spares the lines that name no such folder the walk over their paths.
    {"profile-account", RedactionRuleKind::personal_data,
     R"((?i)user|home|profile|redirect|documents and settings)", nullptr, nullptr, mask_profile_accounts},
    {"account-variable", RedactionRuleKind::personal_data, R"((?i)username\\*["']?[ \t]*[=:])", nullptr,
     nullptr, mask_account_variables},
};

#undef BLANK_ZH
#undef SECRET_LABELS_ZH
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

  // Calls `found(match)` for each match of the rule's pattern that passes its check, until it
  // returns where to look on (npos: stop). A match that fails the check is looked past by one
  // byte, so overlapping candidates are all seen. A pattern that does not compile gives no
  // match: callers fail closed on `ok`.
  template <typename Found>
  void for_each_match(std::size_t rule_index, std::string_view text, Found found) const {
    const RE2& re = *patterns_[rule_index];
    const auto check = kRules[rule_index].check;
    const re2::StringPiece input(text.data(), text.size());
    const int groups = std::min(re.NumberOfCapturingGroups(), 1);
    std::array<re2::StringPiece, 2> pieces;
    std::size_t from = 0;
    while (from <= text.size() &&
           re.Match(input, from, text.size(), RE2::UNANCHORED, pieces.data(), groups + 1)) {
      const std::string_view whole(pieces[0].data(), pieces[0].size());
      const std::size_t start = static_cast<std::size_t>(pieces[0].data() - text.data());
      const RuleMatch match{whole, groups == 1 && pieces[1].data() != nullptr
                                       ? std::string_view(pieces[1].data(), pieces[1].size())
                                       : std::string_view()};
      const std::string_view checked = match.group.data() != nullptr ? match.group : match.whole;
      if (check == nullptr || check(checked, text)) {
        const std::size_t next = found(match);
        if (next == std::string_view::npos) return;
        from = std::max(next, start + 1);
      } else {
        from = start + 1;
      }
    }
  }

  bool ok(std::size_t rule_index) const { return patterns_[rule_index]->ok(); }

  // Whether the rule's pattern has a match that passes its check. A pattern that does not
  // compile fails closed.
  bool any_match(std::size_t rule_index, std::string_view text) const {
    if (!ok(rule_index)) return true;
    bool any = false;
    for_each_match(rule_index, text, [&any](const RuleMatch&) {
      any = true;
      return std::string_view::npos;
    });
    return any;
  }

  // Appends where the secret of each match stands; false when one cannot be told (also for a
  // pattern that does not compile).
  bool locate(std::size_t rule_index, std::string_view text, std::vector<SecretSpan>& out) const {
    const auto locate = kRules[rule_index].locate;
    if (!ok(rule_index)) return false;
    bool told = true;
    for_each_match(rule_index, text, [&](const RuleMatch& match) {
      SecretSpan span;
      if (locate == nullptr || !locate(match, text, span)) {
        told = false;
        return std::string_view::npos;
      }
      out.push_back(span);
      return span.end;
    });
    return told;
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
  if (rule.masks != nullptr) return rule.masks(text_);
  return CompiledRules::get().replaced(rule_index, text_, rule.placeholder);
}

bool RuleScan::finds(std::size_t rule_index) const {
  const Rule& rule = kRules[rule_index];
  if (rule.pattern.empty()) return rule.finds(text_);
  if (!pattern_matches(rule_index)) return false;
  if (rule.masks != nullptr) return rule.masks(text_) != text_;
  return CompiledRules::get().any_match(rule_index, text_);
}

bool RuleScan::locate(std::size_t rule_index, std::vector<SecretSpan>& out) const {
  const Rule& rule = kRules[rule_index];
  if (rule.pattern.empty()) {
    if (!rule.finds(text_)) return true;
    if (rule.spans == nullptr) return false;
    const std::size_t before = out.size();
    rule.spans(text_, out);
    return out.size() > before;
  }
  if (!pattern_matches(rule_index)) return true;
  return CompiledRules::get().locate(rule_index, text_, out);
}

namespace {

// Where `lower` (lower-case ASCII) first stands in the text in any letter case; npos when nowhere.
// Without a copy of the text: every line of a support file is asked.
std::size_t find_ascii_nocase(std::string_view text, std::string_view lower) {
  if (lower.empty()) return 0;
  const char first = lower.front();
  const bool letter = first >= 'a' && first <= 'z';
  for (std::size_t at = 0; at + lower.size() <= text.size(); ++at) {
    if (!letter) {
      at = text.find(first, at);
      if (at == std::string_view::npos || at + lower.size() > text.size()) break;
    }
    std::size_t k = 0;
    while (k < lower.size()) {
      char c = text[at + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[k]) break;
      ++k;
    }
    if (k == lower.size()) return at;
  }
  return std::string_view::npos;
}

}  // namespace

bool opens_pem_block(std::string_view line) {
  return find_ascii_nocase(line, "-----begin") != std::string_view::npos;
}

bool closes_pem_block(std::string_view line) {
  return find_ascii_nocase(line, "-----end") != std::string_view::npos;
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
