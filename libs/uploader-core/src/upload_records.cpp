/*
 * Turns upload records into JSON objects and those objects into text. The to_record_json overloads
 * build one object per record, and the two text functions differ in indentation alone, both going
 * through dump, which turns a JSON library exception into an Error.
 */
#include "uploader/upload_records.h"

namespace corvane::uploader {
namespace {

// The strict handler throws on a string that is not valid UTF-8 instead of replacing the bad
// bytes, and the catch hands that to the caller as an Error. An indent of -1 puts the text on one
// line.
Result<std::string> dump(const RecordJson& value, int indent) {
  try {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

// The ETag stays unset here, and to_record_json writes that as null.
ManifestPart manifest_part_of(const EncryptedPart& part) {
  return ManifestPart{part.part_number,        part.plaintext_len,       part.ciphertext_len, part.nonce_hex,
                      part.plaintext_hash_hex, part.ciphertext_hash_hex, std::nullopt};
}

RecordJson to_record_json(const KeyMaterial& value) {
  RecordJson wrapped = RecordJson::object();
  wrapped["algorithm"] = value.wrapped_data_key.algorithm;
  wrapped["nonce_hex"] = value.wrapped_data_key.nonce_hex;
  wrapped["ciphertext_hex"] = value.wrapped_data_key.ciphertext_hex;
  RecordJson out = RecordJson::object();
  out["wrapped_data_key"] = std::move(wrapped);
  out["nonce_seed_hex"] = value.nonce_seed_hex;
  return out;
}

RecordJson to_record_json(const UploadedPart& value) {
  RecordJson out = RecordJson::object();
  out["part_number"] = value.part_number;
  out["etag"] = value.etag;
  out["ciphertext_len"] = value.ciphertext_len;
  return out;
}

RecordJson to_record_json(const ManifestPart& value) {
  RecordJson out = RecordJson::object();
  out["part_number"] = value.part_number;
  out["plaintext_len"] = value.plaintext_len;
  out["ciphertext_len"] = value.ciphertext_len;
  out["nonce_hex"] = value.nonce_hex;
  out["plaintext_hash_hex"] = value.plaintext_hash_hex;
  out["ciphertext_hash_hex"] = value.ciphertext_hash_hex;
  // The member is written even without an ETag: unset gives null and an empty ETag gives "", so
  // the two stay apart.
  out["etag"] = value.etag ? RecordJson(*value.etag) : RecordJson(nullptr);
  return out;
}

Result<std::string> compact_record_text(const RecordJson& value) {
  return dump(value, -1);
}

Result<std::string> pretty_record_text(const RecordJson& value) {
  return dump(value, 2);
}

}  // namespace corvane::uploader
