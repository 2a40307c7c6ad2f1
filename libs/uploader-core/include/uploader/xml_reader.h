// A small strict XML reader for the short replies of object storage.
//
// It reads one document into a tree of elements with their text: an optional XML declaration,
// comments and processing instructions are skipped, attributes are checked for form and
// dropped, the five named entities and numeric character references are decoded, CDATA
// sections are taken as text. Anything malformed (a tag that does not close, a mismatched end
// tag, a second root, text outside the root, an unknown entity, a DOCTYPE) fails with a text
// naming the byte offset. Nesting is bounded.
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
