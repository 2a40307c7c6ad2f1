/*
 * Feeds literal documents to the XML parser and checks both sides of its contract: a well-formed
 * reply gives a readable element tree, and a malformed one gives an error with a byte position.
 */
#include "uploader/xml_reader.h"

#include <gtest/gtest.h>

namespace corvane::uploader {
namespace {

TEST(XmlReaderTest, ReadsElementsTextAndEntities) {
  auto doc = parse_xml_document(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- reply -->\n"
      "<InitiateMultipartUploadResult xmlns=\"http://example/\">\n"
      "  <Bucket>b-125</Bucket><Key>a&amp;b &#x4e2d;&#65;</Key>\n"
      "  <UploadId><![CDATA[id<1>]]></UploadId><Empty/>\n"
      "</InitiateMultipartUploadResult>\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->name, "InitiateMultipartUploadResult");
  // Asserted because the next line dereferences the pointer; `child` gives null for a name that is
  // not there.
  ASSERT_TRUE(doc->child("UploadId"));
  EXPECT_EQ(doc->child("UploadId")->text, "id<1>");
  // `&#x4e2d;` is hexadecimal for U+4E2D and `&#65;` is decimal for "A".
  EXPECT_EQ(doc->child("Key")->text, "a&b 中A");
  EXPECT_TRUE(doc->child("Empty"));
  EXPECT_EQ(doc->child("Missing"), nullptr);
}

TEST(XmlReaderTest, RefusesMalformedDocuments) {
  const char* bad[] = {
      "",
      "not xml",
      "<a>",
      "<a></b>",
      "<a></a><b></b>",
      "<a></a>trailing",
      "<a>&unknown;</a>",
      "<a>&#0;</a>",
      "<a x=1></a>",
      "<a x=\"1\"y=\"2\"></a>",
      "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
      "<a><!-- open </a>",
      "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 "
      "\"&lol;&lol;\">]><a>&lol2;</a>",
  };
  for (const char* text : bad) {
    auto doc = parse_xml_document(text);
    EXPECT_FALSE(doc) << text;
    // EXPECT_FALSE does not end the test, so this guard keeps `error()` off a parsed document
    // while the remaining rows still run.
    if (!doc) {
      EXPECT_TRUE(doc.error().message().starts_with("invalid XML at byte ")) << text;
    }
  }
  // The 40 tags are balanced, so depth alone can cause the refusal.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  EXPECT_FALSE(parse_xml_document(deep));
  // The refusals name their reason.
  EXPECT_EQ(parse_xml_document("<!DOCTYPE a><a/>").error().message(),
            "invalid XML at byte 11: document type declarations are not accepted");
  // Only the ending is compared, leaving the byte position free.
  EXPECT_TRUE(parse_xml_document(deep).error().message().ends_with(": elements nested too deeply"));
}

}  // namespace
}  // namespace corvane::uploader
