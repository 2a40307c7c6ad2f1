/*
 * Parses a complete XML text into a tree of XmlElement in a single expat call. parse_xml_document
 * registers TreeBuilder's callbacks, which keep a stack of the open elements: a start tag pushes,
 * an end tag pops, and text goes to the top. Document types, entity declarations and too deep
 * nesting stop the parser, and the builder's reason then goes into the error in place of expat's.
 */
#include "uploader/xml_reader.h"

#include <expat.h>

#include <limits>
#include <memory>
#include <vector>

namespace corvane::uploader {
namespace {

// Builds the element tree from expat's events and refuses what the replies never need.
struct TreeBuilder {
  XML_Parser parser = nullptr;
  XmlElement root;
  bool has_root = false;
  // These point into root and the children lists below it, so the builder must not be copied or
  // moved while expat runs.
  std::vector<XmlElement*> open;  // the root first, then each open descendant
  std::string refusal;            // why the builder stopped the parser, if it did

  // Keeps the first reason if called again. XML_FALSE makes the stop final, so XML_Parse reports
  // an error instead of a suspended parse.
  void refuse(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** /*attributes*/) {
    auto* self = static_cast<TreeBuilder*>(data);
    // The stack holds the ancestors of the new element, so with a limit of 2 a third nested level
    // is refused. Expat may still call on_end for a refused empty element and pop its parent; the
    // tree is discarded by then.
    if (static_cast<int>(self->open.size()) >= kXmlMaxDepth) {
      self->refuse("elements nested too deeply");
      return;
    }
    XmlElement* element;
    if (self->open.empty()) {
      self->has_root = true;
      element = &self->root;
    } else {
      // Earlier siblings are closed, so growing the parent's list moves no open element.
      element = &self->open.back()->children.emplace_back();
    }
    element->name = name;
    self->open.push_back(element);
  }

  static void on_end(void* data, const XML_Char* /*name*/) {
    static_cast<TreeBuilder*>(data)->open.pop_back();
  }

  static void on_text(void* data, const XML_Char* text, int len) {
    auto* self = static_cast<TreeBuilder*>(data);
    // Expat may deliver one run of text in several calls, so it is appended. Text around a child
    // is joined: "<a>x<b/>y</a>" gives a the text "xy".
    if (!self->open.empty()) self->open.back()->text.append(text, static_cast<std::size_t>(len));
  }

  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<TreeBuilder*>(data)->refuse("document type declarations are not accepted");
  }

  static void on_entity_declaration(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                    const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<TreeBuilder*>(data)->refuse("entity declarations are not accepted");
  }
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

// Looks at direct children and returns the first of that name, or nullptr. The pointer refers into
// this element's own list and ends with it.
const XmlElement* XmlElement::child(std::string_view child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

Result<XmlElement> parse_xml_document(std::string_view text) {
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return Error("invalid XML at byte 0: out of memory");
  // XML_Parse takes the length as an int, so a larger size would be cut by the cast below.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Error("invalid XML at byte 0: document too large");
  }
  TreeBuilder builder;
  builder.parser = parser.get();
  XML_SetUserData(parser.get(), &builder);
  XML_SetElementHandler(parser.get(), TreeBuilder::on_start, TreeBuilder::on_end);
  XML_SetCharacterDataHandler(parser.get(), TreeBuilder::on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), TreeBuilder::on_doctype);
  XML_SetEntityDeclHandler(parser.get(), TreeBuilder::on_entity_declaration);
  // No external entities, no parameter entities: nothing outside the text is ever read.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // XML_TRUE marks the text as complete, so an element still open at its end is an error.
  const XML_Status status = XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  // The refusal goes first, since for a stopped parser expat would report no more than that
  // parsing was aborted.
  if (status != XML_STATUS_OK || !builder.refusal.empty()) {
    const std::string why = !builder.refusal.empty()
                                ? builder.refusal
                                : std::string(XML_ErrorString(XML_GetErrorCode(parser.get())));
    return Error("invalid XML at byte " + std::to_string(XML_GetCurrentByteIndex(parser.get())) + ": " + why);
  }
  if (!builder.has_root) return Error("invalid XML at byte 0: no element found");
  return std::move(builder.root);
}

}  // namespace corvane::uploader
