/*
 * Carries out a multipart upload as a sequence of store requests. The caller starts the upload,
 * passes the returned id to each part request, collects the part records and hands them all to the
 * completion, which also stores the manifest and stamps the object's metadata. Nothing is kept
 * here between calls. Failures of the store get the object backend prefix, and failures to write
 * the manifest as text get the serialization prefix. Because a success status can come with an
 * error document, the completion and stamping replies have their bodies checked too.
 */
#include "uploader/cos_multipart.h"

#include <algorithm>

#include "net/percent_encoding.h"
#include "uploader/upload_errors.h"
#include "uploader/xml_reader.h"

namespace corvane::uploader {
namespace {

Error backend(Error cause) {
  return with_prefix(kObjectBackendPrefix, std::move(cause));
}

// An empty text passes. These are the bytes that request signing accepts in a header value.
bool is_plain_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 0x09 || (c >= 0x20 && c <= 0x7E);
  });
}

// The body after a UTF-8 byte-order mark, white space, the XML declaration and comments: where
// the root element starts, if the body is markup at all.
std::string_view past_prolog(std::string_view body) {
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (true) {
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    body.remove_prefix(first);
    // Stays empty for anything but a declaration, processing instruction or comment, and the rest
    // is then returned as the root. If the closing mark is missing, no root can be found and the
    // result is empty.
    const std::string_view close = body.starts_with("<?") ? "?>" : body.starts_with("<!--") ? "-->" : "";
    if (close.empty()) return body;
    const auto end = body.find(close);
    if (end == std::string_view::npos) return {};
    body.remove_prefix(end + close.size());
  }
}

// Whether the body's root element is named "Error", even when the document is cut short.
bool starts_error_document(std::string_view body) {
  const std::string_view rest = past_prolog(body);
  if (!rest.starts_with("<Error")) return false;
  // The character after the name decides, so a root named "ErrorList" does not match. A length of
  // 6 means the body was cut off right after the name.
  return rest.size() == 6 || std::string_view(" \t\r\n/>").find(rest[6]) != std::string_view::npos;
}

}  // namespace

// The parameter "uploads" has no value; its presence is what makes this POST start a multipart
// upload.
Result<std::string> initiate_multipart_upload(const CosClient& client, std::string_view object_key) {
  auto reply = client.send_bytes("POST", object_key, {{"uploads", ""}}, {}, std::nullopt, {});
  if (!reply) return backend(std::move(reply).error());
  auto document = parse_xml_document(reply->body);
  if (!document) return backend(std::move(document).error());
  const XmlElement* upload_id = document->child("UploadId");
  if (!upload_id) {
    return backend(Error("missing field `UploadId` in the initiate reply"));
  }
  return upload_id->text;
}

// The ciphertext is streamed from the caller's memory, which must stay valid until the call
// returns. The record keeps its length and the ETag that completion_document needs later.
Result<UploadedPart> upload_part(const CosClient& client, std::string_view object_key,
                                 std::string_view upload_id, std::uint32_t part_number,
                                 std::span<const std::uint8_t> ciphertext) {
  const CosQuery query = {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}};
  auto reply = client.send_stream("PUT", object_key, query, ciphertext, "application/octet-stream", {});
  if (!reply) return backend(std::move(reply).error());
  return UploadedPart{part_number, part_etag(reply->headers.get("etag")), ciphertext.size()};
}

// Strips the quotes around the header's value, so "abc" in quotes is recorded as abc. A missing
// header, or one with bytes outside plain text, gives an empty text and no error.
std::string part_etag(std::optional<std::string_view> header) {
  if (!header || !is_plain_text(*header)) return {};
  std::string_view value = *header;
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return std::string(value);
}

// Looks at each input character once, so the ampersand of an inserted entity is not escaped again.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string completion_document(const std::vector<UploadedPart>& parts) {
  // The store expects ascending part numbers. Sorting a copy leaves the caller's list as it was,
  // and parts given as 2, 1, 3 are written as 1, 2, 3.
  std::vector<UploadedPart> sorted = parts;
  std::stable_sort(sorted.begin(), sorted.end(), [](const UploadedPart& a, const UploadedPart& b) {
    return a.part_number < b.part_number;
  });
  std::string doc = "<CompleteMultipartUpload>";
  for (const auto& part : sorted) {
    doc += "<Part><PartNumber>" + std::to_string(part.part_number) + "</PartNumber><ETag>" +
           xml_escape(part.etag) + "</ETag></Part>";
  }
  doc += "</CompleteMultipartUpload>";
  return doc;
}

net::Headers object_metadata_headers(const CosTarget& target, std::string_view object_key,
                                     const ManifestMetadata& metadata) {
  net::Headers headers;
  // The object names itself as its own copy source.
  headers.add("x-cos-copy-source", cos_copy_source(target, object_key));
  // Makes the copy take its metadata from this request instead of keeping that of the source,
  // without which the headers below would have no effect.
  headers.add("x-cos-metadata-directive", "Replaced");
  headers.add("x-cos-meta-corvane-version", std::to_string(metadata.version));
  headers.add("x-cos-meta-corvane-file-id", metadata.file_id);
  headers.add("x-cos-meta-corvane-algorithm", metadata.algorithm);
  headers.add("x-cos-meta-corvane-manifest-key", manifest_key_metadata_value(metadata.manifest_key));
  headers.add("x-cos-meta-corvane-manifest-hash", metadata.manifest_hash);
  return headers;
}

// The host comes without a scheme, and the path is in the signing encoding, not in that of the
// URL.
std::string cos_copy_source(const CosTarget& target, std::string_view object_key) {
  return target.endpoint_host + encoded_object_path(object_key, cos_signing_encode);
}

std::string manifest_key_metadata_value(std::string_view manifest_key) {
  // A header carries only printable ASCII; "%" is encoded too, so that no key can stand for the
  // encoding of another. HTTP drops blanks at either end of a header value, so a key that begins
  // or ends with a space or a tab would be stored as another key: it is encoded as well.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const bool blank_at_an_end =
      !manifest_key.empty() && (blank(manifest_key.front()) || blank(manifest_key.back()));
  // A key such as "docs/a" is stored unchanged, while "50%" becomes "50%25".
  if (is_plain_text(manifest_key) && manifest_key.find('%') == std::string_view::npos && !blank_at_an_end) {
    return std::string(manifest_key);
  }
  return cos_signing_encode(manifest_key);
}

std::string manifest_key_from_metadata_value(std::string_view value) {
  // An encoded value contains at least one "%", so a value without any was stored as it is.
  if (value.find('%') == std::string_view::npos) return std::string(value);
  auto decoded = net::percent_decode(value);
  // A value that does not decode is returned unchanged.
  return decoded ? std::move(*decoded) : std::string(value);
}

// Fails only for a body whose root is an Error element. An empty body, one that is not markup, or
// a document with another root counts as success.
Status check_success_body(std::string_view body) {
  if (!past_prolog(body).starts_with("<")) return {};
  auto document = parse_xml_document(body);
  if (!document) {
    // An error document that is malformed or cut short is still the store's refusal.
    if (!starts_error_document(body)) return {};
    return Error("COS reported an error in a success reply: malformed <Error> document: " +
                 document.error().message());
  }
  if (document->name != "Error") return {};
  const XmlElement* code = document->child("Code");
  const XmlElement* message = document->child("Message");
  std::string text = "COS reported an error in a success reply: ";
  // Gives, for example, "COS reported an error in a success reply: InternalError: " and the
  // message; without a code the text says "unknown".
  text += code ? code->text : std::string("unknown");
  if (message && !message->text.empty()) text += ": " + message->text;
  return Error(std::move(text));
}

// The order matters: the object must exist before it can be copied onto itself, and the manifest
// is stored before the object's metadata names it. A failure returns at once and leaves in place
// what the earlier steps did.
Status complete_upload(const CosClient& client, std::string_view upload_id, std::string_view object_key,
                       const std::vector<UploadedPart>& parts, const UploadManifest& manifest) {
  auto completed = client.send_bytes("POST", object_key, {{"uploadId", std::string(upload_id)}},
                                     completion_document(parts), "application/xml", {});
  if (!completed) return backend(std::move(completed).error());
  if (auto st = check_success_body(completed->body); !st) return backend(std::move(st).error());

  auto stored_text = manifest_stored_text(manifest);
  if (!stored_text) return with_prefix(kSerializationPrefix, std::move(stored_text).error());
  auto stored = client.send_bytes("PUT", manifest_object_key(object_key), {}, std::move(*stored_text),
                                  "application/json", {});
  if (!stored) return backend(std::move(stored).error());

  auto metadata = manifest_metadata(manifest);
  if (!metadata) return with_prefix(kSerializationPrefix, std::move(metadata).error());
  net::Headers headers = object_metadata_headers(client.target(), object_key, *metadata);
  // The body is empty because the copy source header makes this PUT a copy of the object within
  // the store.
  auto stamped = client.send_bytes("PUT", object_key, {}, {}, std::nullopt, std::move(headers));
  if (!stamped) return backend(std::move(stamped).error());
  if (auto st = check_success_body(stamped->body); !st) return backend(std::move(st).error());
  return {};
}

}  // namespace corvane::uploader
