// The records that the session state and the manifest share, and their JSON forms.
//
// Records are written with their members in declared order, absent texts as null: compact (no
// white space) as the input of every MAC and hash, and pretty (two-space indentation) when
// stored. Texts must be valid UTF-8; writing fails otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "uploader/upload_crypto.h"

namespace corvane::uploader {

using RecordJson = nlohmann::ordered_json;

// One part that object storage confirmed.
struct UploadedPart {
  std::uint32_t part_number = 0;
  std::string etag;
  std::uint64_t ciphertext_len = 0;

  friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

// One encrypted part as the manifest describes it.
struct ManifestPart {
  std::uint32_t part_number = 0;
  std::uint64_t plaintext_len = 0;
  std::uint64_t ciphertext_len = 0;
  std::string nonce_hex;
  std::string plaintext_hash_hex;
  std::string ciphertext_hash_hex;
  std::optional<std::string> etag;

  friend bool operator==(const ManifestPart&, const ManifestPart&) = default;
};

// The manifest entry of an encrypted part, without its ETag.
ManifestPart manifest_part_of(const EncryptedPart& part);

RecordJson to_record_json(const KeyMaterial& value);
RecordJson to_record_json(const UploadedPart& value);
RecordJson to_record_json(const ManifestPart& value);

// Compact and pretty texts; a text that is not valid UTF-8 fails with the JSON writer's text.
Result<std::string> compact_record_text(const RecordJson& value);
Result<std::string> pretty_record_text(const RecordJson& value);

}  // namespace corvane::uploader
