#include "uploader/upload_pipeline.h"

#include <chrono>
#include <limits>
#include <vector>

#include "base/blake3.h"
#include "base/random.h"
#include "part_preparer.h"
#include "platform/file_system.h"
#include "state_saver.h"
#include "uploader/cos_multipart.h"
#include "uploader/crypto_labels.h"
#include "uploader/file_fingerprint.h"
#include "uploader/manifest.h"
#include "uploader/session_state.h"
#include "uploader/upload_errors.h"

namespace corvane::uploader {
namespace {

UploadManifest build_manifest(const UploadSessionState& state, std::string plaintext_hash,
                              std::string ciphertext_hash) {
  UploadManifest manifest;
  manifest.version = kManifestVersion;
  manifest.file_id = state.file_id;
  manifest.object_key = state.object_key;
  manifest.algorithm = std::string(kPartsAlgorithm);
  manifest.part_size = state.part_size;
  manifest.plaintext_len = state.plaintext_len;
  for (const auto& part : state.manifest_parts) manifest.ciphertext_len += part.ciphertext_len;
  manifest.plaintext_hash_hex = std::move(plaintext_hash);
  manifest.ciphertext_hash_hex = std::move(ciphertext_hash);
  manifest.key_material = state.key_material;
  manifest.parts = state.manifest_parts;
  return manifest;
}

// The sending thread's account, given to the plan's observer when the upload ends.
class SendingAccount {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SendingAccount(const UploadThreadObserver& observer) : observer_(observer) {}
  ~SendingAccount() {
    if (!observer_) return;
    account_.span = Clock::now() - started_;
    observer_(account_);
  }
  SendingAccount(const SendingAccount&) = delete;
  SendingAccount& operator=(const SendingAccount&) = delete;

  // Runs `step`, its time counted in `bucket`.
  template <typename Step>
  decltype(auto) timed(std::chrono::nanoseconds UploadThreadAccount::*bucket, Step&& step) {
    const auto from = Clock::now();
    struct Add {
      std::chrono::nanoseconds& to;
      Clock::time_point from;
      ~Add() { to += Clock::now() - from; }
    } add{account_.*bucket, from};
    return std::forward<Step>(step)();
  }

 private:
  const UploadThreadObserver& observer_;
  const Clock::time_point started_ = Clock::now();
  UploadThreadAccount account_;
};

}  // namespace

Status check_part_size(std::uint64_t part_size) {
  if (part_size == 0) return Error(std::string(kInvalidPartSizeText));
  if (part_size < kMinPartSize || part_size > kMaxPartSize) {
    return Error("part size " + std::to_string(part_size) + " is outside the range " +
                 std::to_string(kMinPartSize) + " to " + std::to_string(kMaxPartSize) + " bytes");
  }
  return {};
}

UploadResult upload_result_of(const UploadOutcome& outcome, std::string filename) {
  return UploadResult{outcome.object_key,     manifest_object_key(outcome.object_key),
                      std::move(filename),    outcome.file_id,
                      outcome.plaintext_hash, outcome.ciphertext_hash,
                      outcome.part_count};
}

nlohmann::ordered_json to_json(const UploadResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["object_key"] = result.object_key;
  out["manifest_key"] = result.manifest_key;
  out["filename"] = result.filename;
  out["file_id"] = result.file_id;
  out["plaintext_hash"] = result.plaintext_hash;
  out["ciphertext_hash"] = result.ciphertext_hash;
  out["part_count"] = result.part_count;
  return out;
}

Result<UploadOutcome> run_encrypted_upload(const std::filesystem::path& path, UploadPlan plan,
                                           const CosClient& client) {
  // Preparation: nothing is read or sent before the part size is known to be usable.
  CORVANE_TRY_STATUS(check_part_size(plan.part_size));
  SendingAccount account(plan.observe_threads);  // reported after the other threads have ended
  const auto next_part = [&account](PartPreparer& preparer,
                                    std::chrono::nanoseconds UploadThreadAccount::*bucket) {
    return account.timed(bucket, [&preparer] { return preparer.next(); });
  };

  auto metadata = platform::file_metadata(path);
  if (!metadata) return with_prefix(kIoPrefix, std::move(metadata).error());
  auto fingerprint = file_fingerprint(path);
  if (!fingerprint) return with_prefix(kIoPrefix, std::move(fingerprint).error());

  UploadSessionState state;
  state.session_id = new_uuid_v4();
  state.file_id = new_uuid_v4();
  const UploadCipher cipher(state.file_id, plan.object_key, generate_data_key());

  auto file = platform::File::open(path, platform::OpenOptions::for_read());
  if (!file) return with_prefix(kIoPrefix, std::move(file).error());

  // The parts after part n are read, hashed and encrypted on the preparer's threads while part n
  // is being sent, and the saver's thread saves the state with the parts sent before it
  // meanwhile; the parts are sent and recorded one at a time, in order. The store cannot complete
  // an upload without parts, so an empty file (also one emptied since its length was read) is
  // refused before an upload is started or a state file written: the upload is started once the
  // first part's bytes have been read, while that part is hashed and encrypted.
  CORVANE_TRY(
      const std::unique_ptr<PartPreparer> preparer,
      PartPreparer::start(std::move(*file), cipher, plan.part_size, metadata->size, plan.observe_threads));
  std::optional<PreparedPart> prepared;
  if (!account.timed(&UploadThreadAccount::waited_for_first_part,
                     [&] { return preparer->first_part_has_bytes(); })) {
    // An empty file, or the read failed: the part says which.
    CORVANE_TRY(prepared, next_part(*preparer, &UploadThreadAccount::waited_for_first_part));
    if (!prepared) return Error(std::string(kEmptyFileText));
  }

  auto upload_id = initiate_multipart_upload(client, plan.object_key);
  if (!upload_id) return with_prefix(kSinkPrefix, std::move(upload_id).error());

  auto wrapped = cipher.wrap_data_key(plan.wrapping_key);
  if (!wrapped) return with_prefix(kCryptoPrefix, std::move(wrapped).error());

  state.file_path = path.string();
  state.object_key = plan.object_key;
  state.upload_id = std::move(*upload_id);
  state.part_size = plan.part_size;
  state.plaintext_len = metadata->size;
  state.file_fingerprint_hex = std::move(*fingerprint);
  state.key_material = KeyMaterial{std::move(*wrapped), hex_lower(cipher.nonce_seed())};
  state.status = UploadStatus::Uploading;

  const SessionStateStore store(plan.session_folder, plan.state_mac_key);
  if (auto saved = store.save(state); !saved) return with_prefix(kSessionPrefix, std::move(saved).error());
  if (!prepared) {
    CORVANE_TRY(prepared, next_part(*preparer, &UploadThreadAccount::waited_for_first_part));
    if (!prepared) return Error(std::string(kEmptyFileText));
  }

  // Every way out of the loop lets the saver finish first (at the latest when it is destroyed):
  // the state file then lists every part storage accepted before the upload ended.
  StateSaver saver(
      state, [&store](UploadSessionState& record) { return store.save(record); }, plan.observe_threads);
  const auto failed = [&saver](std::string_view prefix, Error error) -> Error {
    // A save that failed meanwhile failed first.
    if (auto saved = saver.finish(); !saved) return with_prefix(kSessionPrefix, std::move(saved).error());
    return with_prefix(prefix, std::move(error));
  };
  while (prepared) {
    const std::uint32_t part_number = prepared->encrypted.part_number;
    auto uploaded = account.timed(&UploadThreadAccount::waited_for_answer, [&] {
      return upload_part(client, state.object_key, state.upload_id, part_number, prepared->ciphertext());
    });
    if (!uploaded) return failed(kSinkPrefix, std::move(uploaded).error());
    preparer->recycle(std::move(prepared->buffer));

    ManifestPart entry = manifest_part_of(prepared->encrypted);
    entry.etag = uploaded->etag;
    saver.record(*uploaded, entry);
    state.uploaded_parts.push_back(std::move(*uploaded));
    state.manifest_parts.push_back(std::move(entry));
    if (auto saved = saver.status(); !saved) return failed(kSessionPrefix, std::move(saved).error());
    if (part_number == std::numeric_limits<std::uint32_t>::max()) {
      return Error(std::string(kTooManyPartsText));
    }
    CORVANE_TRY(prepared, next_part(*preparer, &UploadThreadAccount::waited_for_input));
  }
  if (auto saved = saver.finish(); !saved) return with_prefix(kSessionPrefix, std::move(saved).error());

  UploadManifest manifest =
      build_manifest(state, preparer->plaintext_hash_hex(), preparer->ciphertext_hash_hex());
  if (auto sealed = seal_manifest(manifest, plan.manifest_mac_key); !sealed) {
    return with_prefix(kSerializationPrefix, std::move(sealed).error());
  }
  if (auto done = complete_upload(client, state.upload_id, state.object_key, state.uploaded_parts, manifest);
      !done) {
    return with_prefix(kSinkPrefix, std::move(done).error());
  }

  state.status = UploadStatus::Completed;
  if (auto saved = store.save(state); !saved) return with_prefix(kSessionPrefix, std::move(saved).error());

  return UploadOutcome{state.session_id,
                       state.file_id,
                       state.object_key,
                       manifest.plaintext_hash_hex,
                       manifest.ciphertext_hash_hex,
                       state.manifest_parts.size()};
}

}  // namespace corvane::uploader
