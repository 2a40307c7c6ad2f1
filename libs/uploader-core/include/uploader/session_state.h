// The session state of one upload run: which file goes to which object and multipart upload,
// the wrapped key material and the parts object storage has confirmed. It is written as a JSON
// file sealed with a keyed BLAKE3 MAC under the state key, rewritten whole after every accepted
// part, and never read back by this tool. It holds no credential and no unwrapped key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "uploader/upload_crypto.h"
#include "uploader/upload_records.h"

namespace corvane::uploader {

enum class UploadStatus { Preparing, Uploading, Completed, Failed, Canceled };

std::string_view upload_status_name(UploadStatus status);

struct UploadSessionState {
  std::string session_id;
  std::string file_id;
  std::string file_path;
  std::string object_key;
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint64_t plaintext_len = 0;
  std::string file_fingerprint_hex;
  KeyMaterial key_material;
  UploadStatus status = UploadStatus::Preparing;
  std::vector<UploadedPart> uploaded_parts;
  std::vector<ManifestPart> manifest_parts;
  std::optional<std::string> mac_hex;
};

RecordJson to_record_json(const UploadSessionState& state);

// Computes the state MAC (over the compact text with `mac_hex` null) and stores it in `mac_hex`.
// Fails only when the record cannot be written as JSON ("serialization error: ...").
Status seal_session_state(UploadSessionState& state, const SecretKey32& state_key);

// Writes state files into the sessions folder, named by the session id and ".json". Holds its
// own copy of the state key, wiped with the store.
class SessionStateStore {
 public:
  SessionStateStore(std::filesystem::path folder, const SecretKey32& state_key)
      : folder_(std::move(folder)), state_key_(state_key) {}

  // Seals the record and replaces its file whole: written beside and renamed over it, so a
  // save cut short leaves the previous record.
  // Errors: "io error: ..." or "serialization error: ...".
  Status save(UploadSessionState& state) const;

  std::filesystem::path file_for(const std::string& session_id) const {
    return folder_ / (session_id + ".json");
  }

 private:
  std::filesystem::path folder_;
  SecretKey32 state_key_;
};

}  // namespace corvane::uploader
