// The manifest of one finished encrypted upload: the data object it belongs to, the algorithm,
// the wrapped key material, lengths, whole-file hashes and every part. It is sealed with a keyed
// BLAKE3 MAC under the manifest key and stored beside the data object under the object key
// followed by ".manifest.json"; the data object's metadata points to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "uploader/upload_crypto.h"
#include "uploader/upload_records.h"

namespace corvane::uploader {

inline constexpr std::string_view kManifestKeySuffix = ".manifest.json";
inline constexpr std::uint32_t kManifestVersion = 1;

struct UploadManifest {
  std::uint32_t version = kManifestVersion;
  std::string file_id;
  std::string object_key;
  std::string algorithm;
  std::uint64_t part_size = 0;
  std::uint64_t plaintext_len = 0;
  std::uint64_t ciphertext_len = 0;
  std::string plaintext_hash_hex;
  std::string ciphertext_hash_hex;
  KeyMaterial key_material;
  std::vector<ManifestPart> parts;
  std::optional<std::string> mac_hex;
};

// The five values stamped onto the data object.
struct ManifestMetadata {
  std::string file_id;
  std::string algorithm;
  std::string manifest_key;
  std::string manifest_hash;
  std::uint32_t version = kManifestVersion;
};

RecordJson to_record_json(const UploadManifest& manifest);

// The manifest's object key: the data object's key followed by ".manifest.json".
std::string manifest_object_key(std::string_view object_key);

// Computes the MAC over the compact text with `mac_hex` null and stores it in `mac_hex`.
Status seal_manifest(UploadManifest& manifest, const SecretKey32& manifest_key);

// Unkeyed BLAKE3 of the sealed manifest's compact text (MAC included).
Result<std::string> manifest_hash_hex(const UploadManifest& manifest);

Result<ManifestMetadata> manifest_metadata(const UploadManifest& manifest);

// The stored form: the pretty text of the sealed manifest.
Result<std::string> manifest_stored_text(const UploadManifest& manifest);

}  // namespace corvane::uploader
