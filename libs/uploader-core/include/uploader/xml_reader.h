// A strict XML reader for the short replies of object storage, on expat.
//
// It reads one document into a tree of elements with their text: the XML declaration, comments
// and processing instructions are skipped, attributes are dropped, the predefined entities and
// character references are decoded, CDATA sections are taken as text. Anything malformed, a
// document type or entity declaration, or nesting deeper than kXmlMaxDepth fails with
// "invalid XML at byte N: " and the reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace corvane::uploader {

struct XmlElement {
  std::string name;
  std::string text;  // the element's own character data, concatenated
  std::vector<XmlElement> children;

  // The first direct child of that name, or nullptr.
  const XmlElement* child(std::string_view child_name) const;
};

inline constexpr int kXmlMaxDepth = 32;

Result<XmlElement> parse_xml_document(std::string_view text);

}  // namespace corvane::uploader
