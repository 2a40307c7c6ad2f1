#include "uploader/xml_reader.h"

#include <cstdint>

namespace corvane::uploader {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_name_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || u >= 0x80;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<XmlElement> document() {
    if (starts_with("\xEF\xBB\xBF")) pos_ += 3;
    if (auto st = skip_misc(); !st) return std::move(st).error();
    if (!starts_with("<") || starts_with("</")) return fail("expected the root element");
    XmlElement root;
    if (auto st = element(root, 1); !st) return std::move(st).error();
    if (auto st = skip_misc(); !st) return std::move(st).error();
    if (pos_ != s_.size()) return fail("unexpected content after the root element");
    return root;
  }

 private:
  Error fail(std::string_view what) const {
    return Error("invalid XML at byte " + std::to_string(pos_) + ": " + std::string(what));
  }
  bool starts_with(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Skips white space, comments, processing instructions (the declaration included).
  Status skip_misc() {
    while (true) {
      skip_space();
      if (starts_with("<?")) {
        const auto end = s_.find("?>", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated processing instruction");
        pos_ = end + 2;
      } else if (starts_with("<!--")) {
        const auto end = s_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return fail("unterminated comment");
        pos_ = end + 3;
      } else if (starts_with("<!")) {
        return fail("document type declarations are not accepted");
      } else {
        return {};
      }
    }
  }

  Result<std::string> name() {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && is_name_char(s_[pos_])) ++pos_;
    if (pos_ == start) return fail("expected a name");
    return std::string(s_.substr(start, pos_ - start));
  }

  Status reference(std::string& out) {
    const auto end = s_.find(';', pos_);
    if (end == std::string_view::npos || end - pos_ > 12) return fail("malformed reference");
    const std::string_view ref = s_.substr(pos_ + 1, end - pos_ - 1);
    if (ref == "amp") out += '&';
    else if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return fail("malformed character reference");
      std::uint32_t cp = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return fail("malformed character reference");
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        if (cp > 0x10FFFF) return fail("character reference out of range");
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail("character reference out of range");
      append_utf8(out, cp);
    } else {
      return fail("unknown entity");
    }
    pos_ = end + 1;
    return {};
  }

  Status attributes() {
    while (true) {
      const std::size_t before = pos_;
      skip_space();
      if (starts_with("/>") || starts_with(">")) return {};
      if (pos_ == before) return fail("expected white space before an attribute");
      auto attr = name();
      if (!attr) return std::move(attr).error();
      skip_space();
      if (!starts_with("=")) return fail("expected '=' after an attribute name");
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail("expected a quoted value");
      const char quote = s_[pos_];
      const auto end = s_.find(quote, pos_ + 1);
      if (end == std::string_view::npos) return fail("unterminated attribute value");
      if (s_.substr(pos_ + 1, end - pos_ - 1).find('<') != std::string_view::npos) {
        return fail("'<' in an attribute value");
      }
      pos_ = end + 1;
    }
  }

  Status element(XmlElement& out, int depth) {
    if (depth > kXmlMaxDepth) return fail("elements nested too deeply");
    ++pos_;  // '<'
    CORVANE_TRY(out.name, name());
    CORVANE_TRY_STATUS(attributes());
    if (starts_with("/>")) {
      pos_ += 2;
      return {};
    }
    ++pos_;  // '>'
    while (true) {
      if (pos_ >= s_.size()) return fail("unterminated element <" + out.name + ">");
      const char c = s_[pos_];
      if (c == '&') {
        CORVANE_TRY_STATUS(reference(out.text));
      } else if (c != '<') {
        out.text += c;
        ++pos_;
      } else if (starts_with("</")) {
        pos_ += 2;
        CORVANE_TRY(const std::string end_name, name());
        skip_space();
        if (end_name != out.name) return fail("end tag </" + end_name + "> does not match <" + out.name + ">");
        if (!starts_with(">")) return fail("expected '>'");
        ++pos_;
        return {};
      } else if (starts_with("<!--")) {
        const auto end = s_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return fail("unterminated comment");
        pos_ = end + 3;
      } else if (starts_with("<![CDATA[")) {
        const auto end = s_.find("]]>", pos_ + 9);
        if (end == std::string_view::npos) return fail("unterminated CDATA section");
        out.text += s_.substr(pos_ + 9, end - pos_ - 9);
        pos_ = end + 3;
      } else if (starts_with("<?")) {
        const auto end = s_.find("?>", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated processing instruction");
        pos_ = end + 2;
      } else if (starts_with("<!")) {
        return fail("unexpected markup declaration");
      } else {
        XmlElement child;
        CORVANE_TRY_STATUS(element(child, depth + 1));
        out.children.push_back(std::move(child));
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

Result<XmlElement> parse_xml_document(std::string_view text) { return Parser(text).document(); }

}  // namespace corvane::uploader
