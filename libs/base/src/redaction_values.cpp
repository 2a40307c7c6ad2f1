#include "redaction_values.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/redaction.h"
#include "base/utf8.h"

namespace corvane::redaction {
namespace {

bool is_blank_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The length of the character at `at` when it is a blank or punctuation of CJK text (U+3000 to
// U+3011, the curly quotes U+2018 to U+201D, full-width punctuation), else 0.
std::size_t wide_punctuation_length(std::string_view text, std::size_t at) {
  if (static_cast<unsigned char>(text[at]) < 0x80) return 0;
  std::uint32_t code_point = 0;
  const std::size_t length = decode_utf8(text, at, code_point);
  if (length == 0) return 0;
  const bool punctuation =
      (code_point >= 0x3000 && code_point <= 0x3011) || (code_point >= 0x2018 && code_point <= 0x201D) ||
      (code_point >= 0xFF01 && code_point <= 0xFF0F) || (code_point >= 0xFF1A && code_point <= 0xFF20) ||
      (code_point >= 0xFF3B && code_point <= 0xFF40) || (code_point >= 0xFF5B && code_point <= 0xFF65);
  return punctuation ? length : 0;
}

// Whether what follows a "," ";" or "&" after a bare value starts the next item of a list
// ("&next=1", "; theme=dark", ";User Id=sa", "&密匙=…", a blank, the end, a quote): the value
// ends before it. Otherwise the character belongs to the value ("password=p,ss" goes whole).
bool starts_next_item(std::string_view text, std::size_t at) {
  if (at == text.size() || is_blank_byte(text[at]) || text[at] == '"' || text[at] == '\'' || text[at] == '\\')
    return true;
  const auto name_char = [&text](std::size_t i) {
    const char c = text[i];
    return is_alnum(c) || c == '_' || c == '-' || c == '.' || c == '%' ||
           (static_cast<unsigned char>(c) >= 0x80 && wide_punctuation_length(text, i) == 0);
  };
  std::size_t end = at;
  while (end < text.size()) {
    if (name_char(end)) {
      ++end;
    } else if (text[end] == ' ' && end > at && end + 1 < text.size() && name_char(end + 1)) {
      ++end;  // a name of words ("User Id")
    } else {
      break;
    }
  }
  if (end == at || end == text.size()) return false;
  return text[end] == '=' || text[end] == ':' || text.substr(end, 3) == "\xEF\xBC\x9D" ||
         text.substr(end, 3) == "\xEF\xBC\x9A";
}

// Whether the quote at `at` closes a value that opened with `start`: as many backslashes before
// it as before the opening one (none: an even number, the pairs being escaped backslashes).
bool closes_value(std::string_view text, std::size_t at, const ValueStart& start) {
  if (text[at] != start.quote) return false;
  std::size_t run = 0;
  while (run < at && text[at - 1 - run] == '\\') ++run;
  return start.backslashes == 0 ? run % 2 == 0 : run == start.backslashes;
}

// The rest of a line as a value ("Cookie: a=1; b=2"), without the framing that closes the line:
// trailing blanks, one ",", one closing quote.
std::size_t line_value_end(std::string_view text, std::size_t at) {
  std::size_t end = text.size();
  while (end > at && is_blank_byte(text[end - 1])) --end;
  if (end > at && text[end - 1] == ',') --end;
  if (end > at && (text[end - 1] == '"' || text[end - 1] == '\'')) {
    std::size_t run = 0;
    while (end - 1 - run > at && text[end - 2 - run] == '\\') ++run;
    if (run % 2 == 0) --end;
  }
  return end;
}

// Whether a bare value opens an object or an array, whose end is not looked for (a value already
// replaced is no array).
bool opens_structure(std::string_view text, const ValueStart& start) {
  if (start.quote != 0 || start.at >= text.size()) return false;
  if (text.substr(start.at).starts_with(kRedactedValue)) return false;
  return text[start.at] == '{' || text[start.at] == '[';
}

// "Authorization: Bearer …" and "Authorization: Basic …": the scheme and its credential; any
// other scheme ("Digest username=…, response=…") or none: the rest of the line.
bool locate_authorization(const RuleMatch& match, std::string_view text, SecretSpan& span) {
  const std::size_t label = offset_in(match.whole, text);
  const ValueStart start = value_start(text, label + match.whole.size());
  if (text.substr(start.at).starts_with(kRedactedValue)) {  // replaced before
    span = {label, start.at, start.at + kRedactedValue.size()};
    return true;
  }
  if (start.quote != 0) {
    span = {label, start.at, value_end(text, start)};
    return span.end > span.begin;
  }
  std::size_t word_end = start.at;
  while (word_end < text.size() && is_alnum(text[word_end])) ++word_end;
  const std::string scheme = ascii_lowercase(text.substr(start.at, word_end - start.at));
  if ((scheme == "bearer" || scheme == "basic") && word_end < text.size() && is_blank_byte(text[word_end])) {
    const ValueStart credential = value_start(text, word_end);
    const std::size_t end = value_end(text, credential);
    if (end > credential.at) {
      span = {label, start.at, end};
      return true;
    }
  }
  span = {label, start.at, line_value_end(text, start.at)};
  return span.end > span.begin;
}

}  // namespace

Ranges joined_ranges(Ranges ranges) {
  std::sort(ranges.begin(), ranges.end());
  Ranges out;
  for (const auto& range : ranges) {
    if (!out.empty() && range.first <= out.back().second) {
      out.back().second = std::max(out.back().second, range.second);
    } else {
      out.push_back(range);
    }
  }
  return out;
}

std::string replaced_ranges(std::string_view text, const Ranges& ranges, std::string_view with) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end] : ranges) {
    out.append(text.substr(copied, begin - copied));
    out.append(with);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

ValueStart value_start(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == '\t') {
      ++at;
    } else if (text.substr(at, 3) == "\xE3\x80\x80") {
      at += 3;
    } else {
      break;
    }
  }
  std::size_t backslashes = 0;
  while (at + backslashes < text.size() && text[at + backslashes] == '\\') ++backslashes;
  if (at + backslashes < text.size() && (text[at + backslashes] == '"' || text[at + backslashes] == '\'')) {
    return {at + backslashes + 1, text[at + backslashes], backslashes};
  }
  if (backslashes == 0) {
    for (const std::string_view opening : {"\xE2\x80\x9C", "\xE2\x80\x98", "\xE3\x80\x8C", "\xE3\x80\x8E"}) {
      if (text.substr(at, opening.size()) == opening) return {at + opening.size(), 0, 0};
    }
  }
  return {at, 0, 0};
}

std::size_t value_end(std::string_view text, const ValueStart& start) {
  std::size_t at = start.at;
  if (start.quote != 0) {
    while (at < text.size() && !closes_value(text, at, start)) ++at;
    // The backslashes that escape the closing quote belong to it.
    return at < text.size() ? at - start.backslashes : at;
  }
  while (at < text.size()) {
    const char c = text[at];
    if (is_blank_byte(c) || c == '"' || c == '\'' || c == '}') break;
    if ((c == ',' || c == ';' || c == '&') && starts_next_item(text, at + 1)) break;
    if (c == '\\') {
      if (at + 1 < text.size() && text[at + 1] == '\\') {
        at += 2;
        continue;
      }
      if (at + 1 == text.size() || std::string_view("\"'nrtu").find(text[at + 1]) != std::string_view::npos)
        break;
      at += 2;
      continue;
    }
    if (wide_punctuation_length(text, at) > 0) break;
    ++at;
  }
  return std::min(at, text.size());
}

bool locate_value(const RuleMatch& match, std::string_view text, SecretSpan& span) {
  const std::size_t label = offset_in(match.whole, text);
  const ValueStart start = value_start(text, label + match.whole.size());
  if (opens_structure(text, start)) return false;
  const std::size_t end = value_end(text, start);
  if (end == start.at) return false;
  span = {label, start.at, end};
  return true;
}

bool locate_named_value(const RuleMatch& match, std::string_view text, SecretSpan& span) {
  const std::string name = ascii_lowercase(match.whole);
  if (name.find("authorization") != std::string::npos) return locate_authorization(match, text, span);
  if (name.find("cookie") != std::string::npos) {
    const std::size_t label = offset_in(match.whole, text);
    const ValueStart start = value_start(text, label + match.whole.size());
    if (opens_structure(text, start)) return false;
    const std::size_t end = start.quote != 0 ? value_end(text, start) : line_value_end(text, start.at);
    if (end <= start.at) return false;
    span = {label, start.at, end};
    return true;
  }
  return locate_value(match, text, span);
}

bool locate_group(const RuleMatch& match, std::string_view text, SecretSpan& span) {
  if (match.group.data() == nullptr || match.group.empty()) return false;
  span = {offset_in(match.whole, text), offset_in(match.group, text),
          offset_in(match.group, text) + match.group.size()};
  return true;
}

bool locate_scheme_and_group(const RuleMatch& match, std::string_view text, SecretSpan& span) {
  if (!locate_group(match, text, span)) return false;
  span.begin = span.label + (is_alnum(match.whole.front()) ? 0 : 1);
  return true;
}

bool locate_web_token(const RuleMatch& match, std::string_view text, SecretSpan& span) {
  if (match.group.data() == nullptr) return false;
  const std::size_t begin = offset_in(match.group, text);
  std::size_t end = begin;
  while (end < text.size() && (is_base64url_char(text[end]) || text[end] == '.')) ++end;
  span = {offset_in(match.whole, text), begin, end};
  return true;
}

bool locate_url_userinfo(const RuleMatch& match, std::string_view text, SecretSpan& span) {
  const std::size_t scheme_end = match.whole.find("://");
  if (scheme_end == std::string_view::npos || match.whole.size() < scheme_end + 4) return false;
  const std::size_t label = offset_in(match.whole, text);
  span = {label, label + scheme_end + 3, label + match.whole.size() - 1};
  return true;
}

bool locate_capability(const RuleMatch& match, std::string_view text, SecretSpan& span) {
  const std::size_t begin = offset_in(match.whole, text);
  std::size_t end = begin + match.whole.size();
  while (end < text.size() && is_base64url_char(text[end])) ++end;
  span = {begin, begin, end};
  return true;
}

}  // namespace corvane::redaction
