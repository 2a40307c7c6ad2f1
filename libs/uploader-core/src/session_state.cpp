#include "uploader/session_state.h"

#include "base/utf8.h"
#include "platform/file_system.h"
#include "uploader/crypto_labels.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {

std::string_view upload_status_name(UploadStatus status) {
  switch (status) {
    case UploadStatus::Preparing:
      return "Preparing";
    case UploadStatus::Uploading:
      return "Uploading";
    case UploadStatus::Completed:
      return "Completed";
    case UploadStatus::Failed:
      return "Failed";
    case UploadStatus::Canceled:
      return "Canceled";
  }
  return "Preparing";
}

RecordJson to_record_json(const UploadSessionState& state) {
  RecordJson out = RecordJson::object();
  out["session_id"] = state.session_id;
  out["file_id"] = state.file_id;
  out["file_path"] = state.file_path;
  out["object_key"] = state.object_key;
  out["upload_id"] = state.upload_id;
  out["part_size"] = state.part_size;
  out["plaintext_len"] = state.plaintext_len;
  out["file_fingerprint_hex"] = state.file_fingerprint_hex;
  out["key_material"] = to_record_json(state.key_material);
  out["status"] = upload_status_name(state.status);
  RecordJson uploaded = RecordJson::array();
  for (const auto& p : state.uploaded_parts) uploaded.push_back(to_record_json(p));
  out["uploaded_parts"] = std::move(uploaded);
  RecordJson manifest = RecordJson::array();
  for (const auto& p : state.manifest_parts) manifest.push_back(to_record_json(p));
  out["manifest_parts"] = std::move(manifest);
  out["mac_hex"] = state.mac_hex ? RecordJson(*state.mac_hex) : RecordJson(nullptr);
  return out;
}

Status seal_session_state(UploadSessionState& state, const SecretKey32& state_key) {
  if (!is_valid_utf8(state.file_path)) {
    return with_prefix(kSerializationPrefix, kInvalidUtf8PathText);
  }
  RecordJson unsealed = to_record_json(state);
  unsealed["mac_hex"] = nullptr;
  auto compact = compact_record_text(unsealed);
  if (!compact) return with_prefix(kSerializationPrefix, std::move(compact).error());
  state.mac_hex = keyed_mac_hex(state_key, kSessionStateMacLabel, *compact);
  return {};
}

Status SessionStateStore::save(UploadSessionState& state) const {
  if (auto made = platform::create_dir_all(folder_); !made) {
    return with_prefix(kIoPrefix, std::move(made).error());
  }
  CORVANE_TRY_STATUS(seal_session_state(state, state_key_));
  auto pretty = pretty_record_text(to_record_json(state));
  if (!pretty) return with_prefix(kSerializationPrefix, std::move(pretty).error());
  // Written beside and renamed over the record: a save that is cut short (a kill, a full disk)
  // leaves the previous record, never an empty or partial file. Nothing reads the record back,
  // so a save does not wait for the disk: the upload saves after every part, and a flush there
  // would hold up the sending of the next one for as long as the disk takes.
  platform::AtomicWriteOptions options;
  options.flush = false;
  if (auto written = platform::replace_file_atomically(file_for(state.session_id), *pretty, options);
      !written) {
    return with_prefix(kIoPrefix, std::move(written).error());
  }
  return {};
}

}  // namespace corvane::uploader
