/*
 * Checks the texts exchanged with the store around a multipart upload: part ETags, the completion
 * document, replies that report success but carry an error, and the metadata headers of the
 * finished object. The functions under test are called directly with literal input and no server.
 * Much of the expected text is compared exactly, so a change in order, escaping or encoding shows
 * up here.
 */
#include "uploader/cos_multipart.h"

#include <gtest/gtest.h>

namespace corvane::uploader {
namespace {

// All quotes at the ends go, so four quotes leave nothing, while one inside stays. A missing
// header or a value with bytes outside ASCII gives an empty ETag, and a tab is accepted.
TEST(PartEtagTest, StripsQuotesAndDropsUnusableValues) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::string("\"abc\""), "abc"},
      {std::string("\"\"\"\""), ""},
      {std::string("\"a\"b\""), "a\"b"},
      {std::string("abc"), "abc"},
      {std::nullopt, ""},
      {std::string("\"ab\xC3\xA9\""), ""},
      {std::string("a\tb"), "a\tb"},
  };
  for (const auto& [header, etag] : cases) {
    EXPECT_EQ(part_etag(header ? std::optional<std::string_view>(*header) : std::nullopt), etag);
  }
}

// Parts are written by ascending number whatever their order in the list. The ETag "&lt;" becomes
// "&amp;lt;": text that looks escaped is escaped again, so the store reads back the same ETag.
TEST(CompletionDocumentTest, SortsACopyAndEscapesEtags) {
  const std::vector<UploadedPart> parts = {{3, "c", 1}, {1, "a&<>\"'", 1}, {2, "&lt;", 1}};
  EXPECT_EQ(completion_document(parts),
            "<CompleteMultipartUpload>"
            "<Part><PartNumber>1</PartNumber><ETag>a&amp;&lt;&gt;&quot;&apos;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&amp;lt;</ETag></Part>"
            "<Part><PartNumber>3</PartNumber><ETag>c</ETag></Part>"
            "</CompleteMultipartUpload>");
  // The caller's list must keep its order, since the sorting is done on a copy.
  EXPECT_EQ(parts[0].part_number, 3u);
  EXPECT_EQ(completion_document({{1, "", 5}}),
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag></ETag></Part></"
            "CompleteMultipartUpload>");
}

// The store can send status 200 and still report a failure in the body, so the body decides. Text
// that is empty or not XML counts as success.
TEST(SuccessBodyTest, OnlyAnErrorDocumentIsAFailure) {
  EXPECT_TRUE(check_success_body(""));
  EXPECT_TRUE(check_success_body("<CompleteMultipartUploadResult/>"));
  EXPECT_TRUE(check_success_body("not xml"));
  EXPECT_EQ(check_success_body("\n<Error><Code>NoSuchUpload</Code><Message>gone</Message></Error>")
                .error()
                .message(),
            "COS reported an error in a success reply: NoSuchUpload: gone");
  // Behind a byte-order mark, a declaration and a comment.
  EXPECT_EQ(check_success_body(
                "\xEF\xBB\xBF<?xml version='1.0'?><!-- x --><Error><Code>InternalError</Code></Error>")
                .error()
                .message(),
            "COS reported an error in a success reply: InternalError");
  // Malformed or cut short, an error document is still a failure; other malformed bodies pass.
  for (const char* broken : {"<Error><Code>SlowDown</Code><Message>re", "\xEF\xBB\xBF<Error>", "<Error x=1>",
                             "<Error><Code>A</Code></Error><Error/>"}) {
    const auto st = check_success_body(broken);
    ASSERT_FALSE(st) << broken;
    EXPECT_TRUE(st.error().message().starts_with(
        "COS reported an error in a success reply: malformed <Error> document: invalid XML at byte "))
        << st.error().message();
  }
  EXPECT_TRUE(check_success_body("<CompleteMultipartUploadResult><Key>k</Ke"));
  // The whole element name has to match; beginning with "Error" is not enough.
  EXPECT_TRUE(check_success_body("<ErrorLog/>"));
}

TEST(ObjectMetadataTest, HeadersInOrderNamingTheObjectItself) {
  CosTarget target;
  target.bucket = "b-125";
  target.region = "ap-x";
  target.endpoint_host = "b-125.cos.ap-x.myqcloud.com";
  const auto headers = object_metadata_headers(
      target, "dir/a b.pdf", {"f", "XChaCha20-Poly1305:parts:v1", "dir/a b.pdf.manifest.json", "h", 1});
  // The fields are compared as a list, so their order counts too. The source is the object's own
  // host and key, which makes the copy replace its metadata in place.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"x-cos-copy-source", "b-125.cos.ap-x.myqcloud.com/dir/a%20b.pdf"},
      {"x-cos-metadata-directive", "Replaced"},
      {"x-cos-meta-corvane-version", "1"},
      {"x-cos-meta-corvane-file-id", "f"},
      {"x-cos-meta-corvane-algorithm", "XChaCha20-Poly1305:parts:v1"},
      {"x-cos-meta-corvane-manifest-key", "dir/a b.pdf.manifest.json"},
      {"x-cos-meta-corvane-manifest-hash", "h"},
  };
  EXPECT_EQ(headers.fields(), expected);
}

// Slashes separate the pieces and stay plain, and the rest of each piece is encoded. A key is not
// taken as already encoded: "%41" becomes "%2541", since decoding it to "A" would name another
// object.
TEST(ObjectMetadataTest, CopySourceIsTheStoresHostAndTheKeyEncodedPieceByPiece) {
  CosTarget target;
  target.endpoint_host = "b-125.cos.ap-x.myqcloud.com";
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"uploads/2026/input.pdf", "b-125.cos.ap-x.myqcloud.com/uploads/2026/input.pdf"},
      {"a+b !$'()*~.pdf", "b-125.cos.ap-x.myqcloud.com/a%2Bb%20%21%24%27%28%29%2A~.pdf"},
      {"报告/x?y#z", "b-125.cos.ap-x.myqcloud.com/%E6%8A%A5%E5%91%8A/x%3Fy%23z"},
      {"x//y/", "b-125.cos.ap-x.myqcloud.com/x//y/"},
      {"%41", "b-125.cos.ap-x.myqcloud.com/%2541"},
  };
  for (const auto& [key, source] : cases) EXPECT_EQ(cos_copy_source(target, key), source) << key;
}

// A key of printable ASCII without "%" and without blanks at its ends is written as it is. Any
// other key is encoded as a whole, its slashes included, so "dir/x.manifest.json " gets both "%2F"
// and "%20". Reading the value back must give the same key.
TEST(ObjectMetadataTest, ManifestKeyValuesNameOneKeyAndEarlierValuesStillRead) {
  // Key, the value written, and the key read back from it.
  const std::pair<std::string_view, std::string_view> written[] = {
      {"uploads/a b+c.pdf.manifest.json", "uploads/a b+c.pdf.manifest.json"},
      {"报告/scan.pdf.manifest.json", "%E6%8A%A5%E5%91%8A%2Fscan.pdf.manifest.json"},
      // This key's text is the encoding of the one above; it is encoded itself, so the two
      // values differ.
      {"%E6%8A%A5%E5%91%8A%2Fscan.pdf.manifest.json",
       "%25E6%258A%25A5%25E5%2591%258A%252Fscan.pdf.manifest.json"},
      {"100%.pdf.manifest.json", "100%25.pdf.manifest.json"},
      // HTTP trims blanks at either end of a header value: they are encoded, inner ones stay.
      {" lead.pdf.manifest.json", "%20lead.pdf.manifest.json"},
      {"\tlead.pdf.manifest.json", "%09lead.pdf.manifest.json"},
      {"dir/x.manifest.json ", "dir%2Fx.manifest.json%20"},
      {"a \tb.manifest.json", "a \tb.manifest.json"},
  };
  for (const auto& [key, value] : written) {
    EXPECT_EQ(manifest_key_metadata_value(key), value) << key;
    EXPECT_EQ(manifest_key_from_metadata_value(value), key) << value;
  }
  // What earlier versions wrote: printable keys as they were (a stray "%" included), others
  // encoded.
  const std::pair<std::string_view, std::string_view> earlier[] = {
      {"uploads/a b+c.pdf.manifest.json", "uploads/a b+c.pdf.manifest.json"},
      {"100%.pdf.manifest.json", "100%.pdf.manifest.json"},
      {"%E6%8A%A5%E5%91%8A%2Fscan.pdf.manifest.json", "报告/scan.pdf.manifest.json"},
  };
  for (const auto& [value, key] : earlier) EXPECT_EQ(manifest_key_from_metadata_value(value), key) << value;
}

}  // namespace
}  // namespace corvane::uploader
