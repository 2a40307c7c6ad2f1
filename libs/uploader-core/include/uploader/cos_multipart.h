// The object-store requests of one encrypted upload: initiate a multipart upload, upload each
// encrypted part, and complete it, which also stores the manifest beside the object and stamps
// the object's metadata by copying it onto itself. Every failure is a sink error text
// ("object backend error: ..." or "serialization error: ..."); nothing is retried or undone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/headers.h"
#include "uploader/cos_client.h"
#include "uploader/manifest.h"
#include "uploader/upload_records.h"

namespace corvane::uploader {

// Returns the upload id.
Result<std::string> initiate_multipart_upload(const CosClient& client, std::string_view object_key);

// One signed PUT of the part's ciphertext; returns the part with its ETag.
Result<UploadedPart> upload_part(const CosClient& client, std::string_view object_key,
                                 std::string_view upload_id, std::uint32_t part_number,
                                 std::span<const std::uint8_t> ciphertext);

// Completes the multipart upload (parts sorted by number), stores the manifest under its key and
// stamps the five metadata headers onto the object.
Status complete_upload(const CosClient& client, std::string_view upload_id, std::string_view object_key,
                       const std::vector<UploadedPart>& parts, const UploadManifest& manifest);

// The part ETag of a reply's "etag" header: empty when absent or not plain text; every leading
// and trailing double quote removed.
std::string part_etag(std::optional<std::string_view> header);

// "&", "<", ">", '"' and "'" as entities, the ampersand first.
std::string xml_escape(std::string_view text);

// The completion document of the parts, sorted by part number (the list itself is not changed).
std::string completion_document(const std::vector<UploadedPart>& parts);

// The metadata request's headers, in order.
net::Headers object_metadata_headers(const CosTarget& target, std::string_view object_key,
                                     const ManifestMetadata& metadata);

// The "x-cos-copy-source" value that names an object of the target's bucket, in the store's form
// "<bucket>.cos.<region>.<domain>/<key>": the key's "/"-separated pieces each in the store's URL
// encoding (only letters, digits and - . _ ~ stay), the "/" kept.
std::string cos_copy_source(const CosTarget& target, std::string_view object_key);

// The "x-cos-meta-corvane-manifest-key" value of a manifest key: the key as it is when it is
// printable ASCII without "%" and without a space or tab at either end (which HTTP would trim),
// else the key in the store's URL encoding (which always holds a "%"). Every value names one key,
// and a reader that URL-decodes every value reads it right.
std::string manifest_key_metadata_value(std::string_view manifest_key);

// The manifest key that a metadata value names. A value with "%" is URL-decoded when it decodes;
// otherwise (and without "%") it is the key itself. This also reads what earlier versions wrote
// (a printable key as it was, any other key encoded); only an earlier printable key that itself
// held "%" and two hexadecimal digits reads as its decoded form.
std::string manifest_key_from_metadata_value(std::string_view value);

// Refuses a success reply whose body is an XML <Error> document (COS may answer 200 to a
// completion or a copy and report the failure in the body).
Status check_success_body(std::string_view body);

}  // namespace corvane::uploader
