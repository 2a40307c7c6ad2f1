/*
 * Builds the JSON record of an upload manifest and derives its MAC, hash, metadata and stored text
 * from it. The MAC and the hash are taken over the compact text, while the stored text is the
 * pretty form of the same record. Sealing has to come before the other steps, since the hash and
 * the stored text include the MAC.
 */
#include "uploader/manifest.h"

#include "base/blake3.h"
#include "uploader/crypto_labels.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {

RecordJson to_record_json(const UploadManifest& manifest) {
  RecordJson out = RecordJson::object();
  out["version"] = manifest.version;
  out["file_id"] = manifest.file_id;
  out["object_key"] = manifest.object_key;
  out["algorithm"] = manifest.algorithm;
  out["part_size"] = manifest.part_size;
  out["plaintext_len"] = manifest.plaintext_len;
  out["ciphertext_len"] = manifest.ciphertext_len;
  out["plaintext_hash_hex"] = manifest.plaintext_hash_hex;
  out["ciphertext_hash_hex"] = manifest.ciphertext_hash_hex;
  out["key_material"] = to_record_json(manifest.key_material);
  RecordJson parts = RecordJson::array();
  for (const auto& p : manifest.parts) parts.push_back(to_record_json(p));
  out["parts"] = std::move(parts);
  // An unsealed manifest keeps the member as null rather than dropping it; sealing relies on that
  // shape.
  out["mac_hex"] = manifest.mac_hex ? RecordJson(*manifest.mac_hex) : RecordJson(nullptr);
  return out;
}

std::string manifest_object_key(std::string_view object_key) {
  std::string key(object_key);
  key += kManifestKeySuffix;
  return key;
}

Status seal_manifest(UploadManifest& manifest, const SecretKey32& manifest_key) {
  RecordJson unsealed = to_record_json(manifest);
  // The MAC cannot cover itself, so the member is null while it is computed. A check must null it
  // likewise, and sealing an unchanged manifest again covers the same text.
  unsealed["mac_hex"] = nullptr;
  CORVANE_TRY(const std::string compact, compact_record_text(unsealed));
  manifest.mac_hex = keyed_mac_hex(manifest_key, kManifestMacLabel, compact);
  return {};
}

Result<std::string> manifest_hash_hex(const UploadManifest& manifest) {
  CORVANE_TRY(const std::string compact, compact_record_text(to_record_json(manifest)));
  return blake3_hex(compact);
}

Result<ManifestMetadata> manifest_metadata(const UploadManifest& manifest) {
  CORVANE_TRY(std::string hash, manifest_hash_hex(manifest));
  return ManifestMetadata{manifest.file_id, manifest.algorithm, manifest_object_key(manifest.object_key),
                          std::move(hash), manifest.version};
}

Result<std::string> manifest_stored_text(const UploadManifest& manifest) {
  return pretty_record_text(to_record_json(manifest));
}

}  // namespace corvane::uploader
