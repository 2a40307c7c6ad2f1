// The encrypted upload of one local file: a new multipart upload whose parts are encrypted one
// by one with the run's data key, a sealed state file rewritten after every accepted part, and
// a sealed manifest stored beside the object. One blocking call; it never resumes an earlier
// run. Callers run it on a worker thread of the blocking pool. One request is in flight at a
// time; threads of the run prepare the following parts (read, hash, encrypt, hash) meanwhile, at
// most seven part buffers in all (the part being sent and up to six prepared or being prepared),
// and a thread of the run saves the state with the parts sent so far.
//
// Failures are display texts with a fixed prefix: "io error: ", "crypto error: ",
// "sink error: ", "session error: ", "serialization error: ", or the part-size, part-count and
// empty-file texts. An empty file is refused before any request is sent or any state file is
// written. No text carries a key, a credential or a token.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "uploader/cos_client.h"
#include "uploader/upload_crypto.h"

namespace corvane::uploader {

inline constexpr std::uint64_t kDefaultPartSize = 8u * 1024 * 1024;
// The part sizes object storage accepts (every part but the last).
inline constexpr std::uint64_t kMinPartSize = 1u * 1024 * 1024;
inline constexpr std::uint64_t kMaxPartSize = 5ull * 1024 * 1024 * 1024;

// How one thread of an upload spent its time at the pipeline's hand-overs, on the steady clock,
// for measurements (the bench reads each thread's own processor figures beside it). A wait is
// counted from its start until the thread runs again, so it includes the thread's wake-up delay.
struct UploadThreadAccount {
  enum class Stage { sending, preparing, saving };
  Stage stage = Stage::sending;
  // From the thread's start (the sending thread: the call's) to the end of its last piece of work.
  std::chrono::nanoseconds span{};
  // Sending: for the first part, while the pipeline fills (the start of the upload runs meanwhile).
  std::chrono::nanoseconds waited_for_first_part{};
  // Sending: for the next part in order after the first; saving: for parts to save.
  std::chrono::nanoseconds waited_for_input{};
  // Preparing: for a free part buffer.
  std::chrono::nanoseconds waited_for_buffer{};
  // Sending: in the part requests, from a request's start to the store's answer.
  std::chrono::nanoseconds waited_for_answer{};
};
// Called once on each thread of an upload (the caller's too) as its work ends, on that thread;
// it must not throw.
using UploadThreadObserver = std::function<void(const UploadThreadAccount&)>;

// The settings of one upload; the three keys are wiped when the plan is released.
struct UploadPlan {
  std::string object_key;
  std::filesystem::path session_folder;
  std::uint64_t part_size = kDefaultPartSize;
  SecretKey32 wrapping_key;
  SecretKey32 manifest_mac_key;
  SecretKey32 state_mac_key;
  UploadThreadObserver observe_threads;  // none: nothing is measured
};

struct UploadOutcome {
  std::string session_id;
  std::string file_id;
  std::string object_key;
  std::string plaintext_hash;   // BLAKE3 of the whole plaintext
  std::string ciphertext_hash;  // BLAKE3 of all part ciphertexts (tags included), in order
  std::uint64_t part_count = 0;
};

// What the service clients pass on (the session id only names the state file).
struct UploadResult {
  std::string object_key;
  std::string manifest_key;
  std::string filename;
  std::string file_id;
  std::string plaintext_hash;
  std::string ciphertext_hash;
  std::uint64_t part_count = 0;
};

// A part size the pipeline accepts (kMinPartSize to kMaxPartSize); the service clients check it
// before they request an upload session.
Status check_part_size(std::uint64_t part_size);

UploadResult upload_result_of(const UploadOutcome& outcome, std::string filename);

// The JSON object with exactly the seven keys in declared order.
nlohmann::ordered_json to_json(const UploadResult& result);

// Uploads the file (path used as given). Blocks until the upload has ended.
Result<UploadOutcome> run_encrypted_upload(const std::filesystem::path& path, UploadPlan plan,
                                           const CosClient& client);

}  // namespace corvane::uploader
